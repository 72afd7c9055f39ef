/*
 * Builds the command descriptor block for each drive command in the shared CommandBlock and runs
 * it through ExecuteCommand, returning that result. Every builder first clears the block through
 * Begin and sets the data direction and transfer length. It then writes the opcode and its fields
 * big-endian with the Put helpers. Each builder executes its command before returning, so the
 * shared block holds only one command at a time.
 */
#include "drive/drive_commands.h"

#include "drive/command.h"

namespace kalibrex {

namespace {

constexpr std::uint8_t kOpInquiry = 0x12;
constexpr std::uint8_t kOpVendor = 0xF3;
constexpr std::uint8_t kOpWriteBuffer = 0x3B;

// Builders start from a cleared block, so every CDB byte not written here is 0.
void Begin(Direction direction, std::uint32_t transferLength) {
  PrepareCommandBlock();
  CommandBlock.direction = direction;
  CommandBlock.transferLength = transferLength;
}

// Writes the low 16 bits big-endian and drops anything higher: Put16(7, 0x0080) puts 0x00 at byte
// 7 and 0x80 at byte 8.
void Put16(std::size_t at, std::uint32_t value) {
  CommandBlock.cdb[at] = static_cast<std::uint8_t>(value >> 8);
  CommandBlock.cdb[at + 1] = static_cast<std::uint8_t>(value);
}

// Built on Put16: Put24(3, 0x123456) gives 12 34 56 in bytes 3..5.
void Put24(std::size_t at, std::uint32_t value) {
  CommandBlock.cdb[at] = static_cast<std::uint8_t>(value >> 16);
  Put16(at + 1, value);
}

// Put32 at 4 fills bytes 4..7, so a length put at 8 follows the offset directly.
void Put32(std::size_t at, std::uint32_t value) {
  CommandBlock.cdb[at] = static_cast<std::uint8_t>(value >> 24);
  Put24(at + 1, value);
}

// The vendor commands share one opcode; the two bytes after it select the operation.
void Vendor(std::uint8_t byte1, std::uint8_t byte2) {
  CommandBlock.cdb[0] = kOpVendor;
  CommandBlock.cdb[1] = byte1;
  CommandBlock.cdb[2] = byte2;
}

}  // namespace

bool Inquiry(std::uint8_t allocationLength) {
  Begin(Direction::In, kInquiryLength);
  CommandBlock.cdb[0] = kOpInquiry;
  // Only the CDB carries the caller's allocation length; the transfer length is always
  // kInquiryLength (36).
  CommandBlock.cdb[4] = allocationLength;
  return ExecuteCommand();
}

bool TestUnitReady() {
  // With every CDB byte left at 0 the opcode is TEST UNIT READY, with no data phase.
  Begin(Direction::None, 0);
  return ExecuteCommand();
}

bool ReadDriveInfo() {
  Begin(Direction::In, kDriveInfoLength);
  CommandBlock.cdb[0] = kOpVendor;
  CommandBlock.cdb[1] = 0x0E;
  CommandBlock.cdb[2] = 0x02;
  return ExecuteCommand();
}

bool ProbeVendorSupport(std::uint32_t length) {
  Begin(Direction::In, length);
  Vendor(0x0F, 0x00);
  // The same length sets the transfer size and bytes 7..8, where only its low 16 bits fit.
  Put16(7, length);
  return ExecuteCommand();
}

bool ReadParameterPage(std::uint16_t page) {
  Begin(Direction::In, kParameterPageLength);
  Vendor(0x0F, 0x02);
  // Page number in bytes 5..6, and the length in 7..8 is always 128.
  Put16(5, page);
  Put16(7, kParameterPageLength);
  return ExecuteCommand();
}

bool WriteParameterPage(std::uint32_t length, std::uint16_t page) {
  Begin(Direction::Out, length);
  Vendor(0x0F, 0x01);
  Put16(5, page);
  Put16(7, length);
  return ExecuteCommand();
}

bool CommitFirmware(std::uint8_t flags) {
  Begin(Direction::None, 0);
  Vendor(0x0F, 0x80);
  CommandBlock.cdb[3] = flags;
  // Set before ExecuteCommand so that this execution already sees the mode.
  LongCommandMode = true;
  return ExecuteCommand();
}

bool DownloadChunk(std::uint32_t offset, std::uint32_t length, std::uint8_t marker1, std::uint8_t marker2,
                   const std::uint8_t* source) {
  Begin(Direction::Out, length);
  // Left as nullptr, the data goes out of TransferBuffer.
  CommandBlock.outSource = source;
  Vendor(0x0F, 0x82);
  // Offset in bytes 4..7, the low 16 bits of the length in 8..9, and the markers in 10 and 11.
  Put32(4, offset);
  Put16(8, length);
  CommandBlock.cdb[10] = marker1;
  CommandBlock.cdb[11] = marker2;
  return ExecuteCommand();
}

bool WriteBuffer(std::uint8_t mode, std::uint8_t bufferId, std::uint32_t offset, std::uint32_t length,
                 std::uint8_t control, const std::uint8_t* source) {
  Begin(Direction::Out, length);
  CommandBlock.outSource = source;
  CommandBlock.cdb[0] = kOpWriteBuffer;
  CommandBlock.cdb[1] = mode;
  CommandBlock.cdb[2] = bufferId;
  // Offset 0x012345 fills bytes 3..5 with 01 23 45.
  Put24(3, offset);
  // Byte 6 is the top byte of the 24-bit parameter list length and stays 0.
  Put16(7, length);
  CommandBlock.cdb[9] = control;
  return ExecuteCommand();
}

bool PrepareDownload() {
  Begin(Direction::None, 0);
  Vendor(0x0F, 0x98);
  return ExecuteCommand();
}

}  // namespace kalibrex
