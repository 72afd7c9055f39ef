/*
 * Keeps one process-wide RunRecord, which discovery and the update run fill in and which the
 * report reads at the end. Drive records grow on demand by DeviceList index. A failure is charged
 * to the drive marked in progress, and CloseRunRecord settles any outcome still empty.
 */
#include "frontend/run_record.h"

namespace kalibrex {

namespace {

RunRecord g_record;

std::string Field(const std::uint8_t* inquiry, std::uint32_t length, std::uint32_t from, std::uint32_t to) {
  std::string text;
  // Stops at the field end, the buffer length or the first zero byte, then trailing blanks go:
  // bytes "ABC  " give "ABC".
  for (std::uint32_t i = from; i < to && i < length; ++i) {
    if (inquiry[i] == 0) break;
    text += static_cast<char>(inquiry[i]);
  }
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text;
}

}  // namespace

RunRecord& TheRunRecord() { return g_record; }

DriveRecord& DriveRecordOf(std::uint8_t device) {
  // Asking for index 3 on an empty list adds four records; as with any vector, growth can
  // invalidate earlier references.
  while (g_record.drives.size() <= device) {
    g_record.drives.emplace_back();
  }
  return g_record.drives[device];
}

void RecordDriveFailure(const FailedCommand& failure) {
  // With no drive in progress nothing is recorded; afterwards it resets to -1 so a second failure
  // is not charged again.
  if (g_record.driveInProgress < 0) return;
  DriveRecord& drive = DriveRecordOf(static_cast<std::uint8_t>(g_record.driveInProgress));
  drive.outcome = kOutcomeFailed;
  drive.failure = failure;
  drive.failureMessage = g_record.message;
  g_record.driveInProgress = -1;
}

void CloseRunRecord() {
  for (DriveRecord& drive : g_record.drives) {
    if (!drive.outcome.empty()) continue;
    // Outcomes already set are kept.
    drive.outcome = drive.queued ? kOutcomeNotReached : kOutcomeSkipped;
  }
}

void ResetRunRecord() { g_record = RunRecord{}; }

void RecordInquiryFields(DriveRecord& record, const std::uint8_t* inquiry, std::uint32_t length) {
  record.vendor = Field(inquiry, length, 8, 16);
  record.product = Field(inquiry, length, 16, 32);
  record.revisionBefore = Field(inquiry, length, 32, 36);
}

std::string RevisionOf(const std::uint8_t* inquiry, std::uint32_t length) { return Field(inquiry, length, 32, 36); }

}  // namespace kalibrex
