/*
 * Filters drive commands by their CDB. Only reading commands reach the inner transport. Any other
 * command is refused with its sense data cleared. The observer sees every command, with whether it
 * was sent and whether it succeeded, while Prepare and SetTimeout pass straight through.
 */
#include "drive/reading_transport.h"

#include <cstring>

namespace kalibrex {

namespace {

constexpr std::uint8_t kOpTestUnitReady = 0x00;
constexpr std::uint8_t kOpInquiry = 0x12;
constexpr std::uint8_t kOpVendor = 0xF3;

}  // namespace

bool IsReadingCommand(const CommandRequest& block) {
  // Any command that sends data is refused, whatever its opcode.
  if (block.direction == Direction::Out) return false;
  const std::uint8_t* cdb = block.cdb;
  switch (cdb[0]) {
    case kOpTestUnitReady:
    case kOpInquiry: return true;
    // F3 0F 01 (write parameter page) or F3 0F 82 (download chunk) falls here and is refused.
    case kOpVendor: return (cdb[1] == 0x0E && cdb[2] == 0x02) || (cdb[1] == 0x0F && (cdb[2] == 0x00 || cdb[2] == 0x02));
    default: return false;
  }
}

ReadingTransport::ReadingTransport(DriveTransport& inner, Observer observer)
    : inner_(inner), observer_(std::move(observer)) {}

void ReadingTransport::Prepare(const CommandRequest& block) { inner_.Prepare(block); }

bool ReadingTransport::Execute(const CommandRequest& block, bool processMessages) {
  if (!IsReadingCommand(block)) {
    // Cleared so that a refused command leaves no sense from an earlier command for the caller to
    // read.
    std::memset(SenseData, 0, sizeof SenseData);
    if (observer_) observer_(block, false, false);
    return false;
  }
  const bool succeeded = inner_.Execute(block, processMessages);
  if (observer_) observer_(block, true, succeeded);
  return succeeded;
}

bool ReadingTransport::SetTimeout(std::uint32_t seconds) { return inner_.SetTimeout(seconds); }

}  // namespace kalibrex
