// What happened to each drive in this run, for the run report: written by discovery and the update run at the
// points where they decide, read once at the end. Nothing here touches a drive or the per-chunk path.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kalibrex {

// The outcome names of the report; an empty outcome is decided at the end (queued: not reached, else skipped).
inline constexpr const char* kOutcomeUpdated = "updated";
inline constexpr const char* kOutcomeFailed = "failed";
inline constexpr const char* kOutcomeNotFitting = "not-fitting";
inline constexpr const char* kOutcomeNotReached = "not-reached";
inline constexpr const char* kOutcomeSkipped = "skipped";

// The command that failed, as the drive answered it.
struct FailedCommand {
  bool present = false;
  std::uint8_t cdb[12] = {};
  std::uint8_t senseKey = 0;
  std::uint8_t asc = 0;
  std::uint8_t ascq = 0;
};

struct DriveRecord {
  std::uint32_t address = 0;  // host adapter in bits 15..8, target in bits 7..0
  std::string device;         // the drive layer's name for it, when it has one
  bool answered = false;      // its first INQUIRY succeeded
  std::string vendor;
  std::string product;
  std::string revisionBefore;
  std::string revisionAfter;
  bool queued = false;
  std::string image;  // what the run sends it: "raw image" or "container segment N"
  std::string outcome;
  std::string reason;  // why it does not fit, or why it was skipped
  FailedCommand failure;
  std::string failureMessage;
};

struct RunRecord {
  std::vector<DriveRecord> drives;
  // The last message shown or printed; cleared when a drive has been updated, so a success ends with none.
  std::string message;
  // CD/DVD devices the layer showed beyond the eight the drive list holds.
  std::uint32_t drivesPastCapacity = 0;
  // The run ended on a stop request (a signal), not by itself.
  bool stoppedBySignal = false;
  // The drive whose update is under way, or -1.
  int driveInProgress = -1;
};

RunRecord& TheRunRecord();
// The record of drive `device` (a DeviceList index); a record is added for a new index.
DriveRecord& DriveRecordOf(std::uint8_t device);
// The drive under way ended the run: it failed with the last failed command and the message shown.
void RecordDriveFailure(const FailedCommand& failure);
// Fills the outcomes still open: queued drives were not reached, the others were skipped.
void CloseRunRecord();
void ResetRunRecord();

// INQUIRY bytes 8..15, 16..31 and 32..35 as text, blanks at the end taken off.
void RecordInquiryFields(DriveRecord& record, const std::uint8_t* inquiry, std::uint32_t length);
std::string RevisionOf(const std::uint8_t* inquiry, std::uint32_t length);

}  // namespace kalibrex
