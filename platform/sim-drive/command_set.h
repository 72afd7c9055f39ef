// The commands a simulated drive understands, told apart by their CDB bytes, and the data phase each one
// asks for. The host adapter checks a request's buffer and direction against the data phase before the drive
// sees it; the drive and the scenario's faults go by the kind.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace kalibrex::sim_drive {

using Cdb = std::array<std::uint8_t, 12>;

enum class CommandKind : std::uint8_t {
  kInquiry,          // 12
  kTestUnitReady,    // 00
  kReadDriveInfo,    // F3 0E 02
  kProbeVendor,      // F3 0F 00
  kReadPage,         // F3 0F 02
  kWritePage,        // F3 0F 01
  kCommit,           // F3 0F 80
  kDownloadChunk,    // F3 0F 82
  kWriteBuffer,      // 3B
  kPrepareDownload,  // F3 0F 98
  kUnknown,          // anything else: a drive answers ILLEGAL REQUEST
};
// The kinds a scenario can name (all but kUnknown); also the size of per-kind tables.
inline constexpr std::size_t kNamedKindCount = static_cast<std::size_t>(CommandKind::kUnknown);

enum class DataDirection : std::uint8_t { kNone, kIn, kOut };

struct DataPhase {
  DataDirection direction = DataDirection::kNone;
  std::uint32_t length = 0;  // bytes the CDB asks to move (an upper bound for data in)
};

CommandKind Classify(const Cdb& cdb);
DataPhase DataPhaseOf(const Cdb& cdb);
bool IsVendorCommand(CommandKind kind);

// WRITE BUFFER mode: the low five bits of byte 1.
inline std::uint8_t WriteBufferMode(const Cdb& cdb) { return cdb[1] & 0x1F; }
// Big-endian field of `width` bytes starting at byte `first`.
std::uint32_t CdbField(const Cdb& cdb, std::size_t first, std::size_t width);

// Names used in scenarios: "inquiry", "test_unit_ready", "read_drive_info", "probe_vendor", "read_page",
// "write_page", "commit", "download_chunk", "write_buffer", "prepare_download".
std::string_view KindName(CommandKind kind);
std::optional<CommandKind> KindFromName(std::string_view name);

}  // namespace kalibrex::sim_drive
