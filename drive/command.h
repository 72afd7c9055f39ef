// One SCSI command at a time to one drive: the command block, its buffers, and execution (synchronous, or on a
// worker thread with progress while LongCommandMode is on).
#pragma once

#include <cstdint>

#include "frontend/run_record.h"

namespace kalibrex {

enum class Direction : std::uint8_t { None, In, Out };

inline constexpr std::uint32_t kTransferBufferSize = 65536;
inline constexpr std::uint32_t kSenseDataSize = 18;
inline constexpr std::uint32_t kCdbLength = 12;

// The request for the next command, independent of the transport.
struct CommandRequest {
  std::uint8_t cdb[kCdbLength];
  Direction direction;
  std::uint32_t transferLength;
  std::uint32_t target;  // DeviceList entry taken when the block was prepared, or kNoTarget
  // An Out command's bytes when they are sent from where they already are (a download chunk in the image)
  // rather than from TransferBuffer; nullptr: TransferBuffer. The caller keeps transferLength bytes readable there.
  const std::uint8_t* outSource;
};

// CurrentDevice named no listed drive when the block was prepared: the command is not sent.
inline constexpr std::uint32_t kNoTarget = 0xFFFFFFFF;

extern CommandRequest CommandBlock;
extern std::uint8_t TransferBuffer[kTransferBufferSize];
extern std::uint8_t SenseData[kSenseDataSize];
extern std::uint32_t CommandTimeout;
extern bool LongCommandMode;
extern bool CommandFailed;
extern bool FirstAspiCommand;
// The command that failed last, with the sense the drive gave (for the run report).
extern FailedCommand LastFailedCommand;
// Set once a command that changes a drive (one that sends data, or a vendor command without data: commit,
// prepare) has been sent to any drive. Until then a stop request may end the program at once.
extern bool DriveWriteSent;

// Clears the command block and the transport record and addresses both to the drive at CurrentDevice.
void PrepareCommandBlock();
// Runs the prepared command on its drive; true for success.
bool ExecuteCommand();
// Sets the layer's time-out of the drive addressed by the current record.
bool SetAspiTimeout(std::uint32_t seconds);

// The transport underneath ExecuteCommand.
class DriveTransport {
 public:
  virtual ~DriveTransport() = default;
  // Loads the command block into the transport's record (zeroed, addressed to the block's target).
  virtual void Prepare(const CommandRequest& block) = 0;
  // Sends the prepared command and returns once it has completed; fills SenseData. processMessages: handle
  // pending window messages once after completion (only on the user-interface thread).
  virtual bool Execute(const CommandRequest& block, bool processMessages) = 0;
  virtual bool SetTimeout(std::uint32_t seconds) = 0;
};

DriveTransport& ActiveTransport();
// Puts `transport` in the place of the ASPI transport (nullptr brings it back). Not owned.
void InstallTransport(DriveTransport* transport);

void ResetCommandState();

}  // namespace kalibrex
