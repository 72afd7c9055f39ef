/*
 * Turns a 12-byte CDB into a CommandKind and the data phase that kind asks for. Classify
 * dispatches on the opcode in byte 0, and vendor opcode F3 goes on to ClassifyVendor, which reads
 * bytes 1 and 2. DataPhaseOf classifies first, then reads the length with CdbField at that kind's
 * offset. KindName and KindFromName index kNames by the enum's value.
 */
#include "platform/sim-drive/command_set.h"

namespace kalibrex::sim_drive {

namespace {

// The order must follow CommandKind's enumerators, because a kind's value is its index here in
// both directions.
constexpr std::array<std::string_view, kNamedKindCount> kNames = {
    "inquiry",    "test_unit_ready", "read_drive_info", "probe_vendor", "read_page",
    "write_page", "commit",          "download_chunk",  "write_buffer", "prepare_download",
};

constexpr std::uint8_t kOpInquiry = 0x12;
constexpr std::uint8_t kOpTestUnitReady = 0x00;
constexpr std::uint8_t kOpWriteBuffer = 0x3B;
constexpr std::uint8_t kOpVendor = 0xF3;

CommandKind ClassifyVendor(const Cdb& cdb) {
  // Family 0E has one known sub-code, 02; family 0F is told apart by byte 2 below.
  if (cdb[1] == 0x0E) return cdb[2] == 0x02 ? CommandKind::kReadDriveInfo : CommandKind::kUnknown;
  if (cdb[1] != 0x0F) return CommandKind::kUnknown;
  switch (cdb[2]) {
    case 0x00: return CommandKind::kProbeVendor;
    case 0x01: return CommandKind::kWritePage;
    case 0x02: return CommandKind::kReadPage;
    case 0x80: return CommandKind::kCommit;
    case 0x82: return CommandKind::kDownloadChunk;
    case 0x98: return CommandKind::kPrepareDownload;
    default: return CommandKind::kUnknown;
  }
}

}  // namespace

CommandKind Classify(const Cdb& cdb) {
  switch (cdb[0]) {
    case kOpInquiry: return CommandKind::kInquiry;
    case kOpTestUnitReady: return CommandKind::kTestUnitReady;
    case kOpWriteBuffer: return CommandKind::kWriteBuffer;
    case kOpVendor: return ClassifyVendor(cdb);
    default: return CommandKind::kUnknown;
  }
}

std::uint32_t CdbField(const Cdb& cdb, std::size_t first, std::size_t width) {
  std::uint32_t value = 0;
  // Big-endian, so bytes 7 and 8 of 01 00 give 256. A field running past byte 11 is cut short:
  // first 10, width 3 reads only bytes 10 and 11.
  for (std::size_t i = first; i < first + width && i < cdb.size(); ++i) value = value << 8 | cdb[i];
  return value;
}

DataPhase DataPhaseOf(const Cdb& cdb) {
  using enum DataDirection;
  switch (Classify(cdb)) {
    // The inquiry length is the single byte 4, so at most 255.
    case CommandKind::kInquiry: return {kIn, cdb[4]};
    case CommandKind::kReadDriveInfo: return {kIn, 128};  // the CDB carries no length
    case CommandKind::kProbeVendor:
    case CommandKind::kReadPage: return {kIn, CdbField(cdb, 7, 2)};
    case CommandKind::kWritePage: return {kOut, CdbField(cdb, 7, 2)};
    case CommandKind::kDownloadChunk: return {kOut, CdbField(cdb, 8, 2)};
    case CommandKind::kWriteBuffer: return {kOut, CdbField(cdb, 6, 3)};
    default: return {kNone, 0};
  }
}

bool IsVendorCommand(CommandKind kind) {
  switch (kind) {
    case CommandKind::kReadDriveInfo:
    case CommandKind::kProbeVendor:
    case CommandKind::kReadPage:
    case CommandKind::kWritePage:
    case CommandKind::kCommit:
    case CommandKind::kDownloadChunk:
    case CommandKind::kPrepareDownload: return true;
    default: return false;
  }
}

std::string_view KindName(CommandKind kind) {
  const auto index = static_cast<std::size_t>(kind);
  // kUnknown's value equals kNames.size(), so it falls through to "unknown".
  return index < kNames.size() ? kNames[index] : "unknown";
}

std::optional<CommandKind> KindFromName(std::string_view name) {
  // Exact, case-sensitive match, so no name ever yields kUnknown.
  for (std::size_t i = 0; i < kNames.size(); ++i) {
    if (kNames[i] == name) return static_cast<CommandKind>(i);
  }
  return std::nullopt;
}

}  // namespace kalibrex::sim_drive
