// The flow of family 5: the image goes down with WRITE BUFFER (mode 6) and is saved with mode 7, each sequence
// opened with the vendor mode 1.
#include <cstring>

#include "drive/command.h"
#include "drive/drive_commands.h"
#include "frontend/exit_codes.h"
#include "frontend/shared_routines.h"
#include "frontend/ui_hooks.h"
#include "package/package.h"
#include "update/family_flows.h"
#include "update/update_run.h"
#include "update/working_values.h"

namespace kalibrex {

namespace {

constexpr std::uint8_t kModeVendorOpen = 1;
constexpr std::uint8_t kModeDownload = 6;
constexpr std::uint8_t kModeDownloadAndSave = 7;
constexpr std::uint8_t kBootControl = 0x40;

void Fail(const char* message, std::int32_t exitCode) {
  EndRun({.message = message, .exitCode = exitCode, .restoreSystemMenu = true});
}

bool Open() {
  if (WriteBuffer(kModeVendorOpen, 1, 0, 0, 0)) return true;
  Fail("Write buffer command error Error 911!\nPlease contact your vendor!", kExitDownloadFailed);
  return false;
}

// A chunk goes to the drive straight from the image. TransferBuffer still ends as if every chunk had been copied
// there first: the last chunk of a sequence, and one that fails, are.
bool SendChunk(std::uint32_t offset, std::uint8_t control, bool last) {
  // The package check at start keeps the range inside the image.
  const bool inside = std::uint64_t{offset} + ChunkSize <= kImageSize && ChunkSize <= kTransferBufferSize;
  const std::uint8_t* chunk = FirmwareImage() + (inside ? offset : 0);
  if (inside && last) std::memcpy(TransferBuffer, chunk, ChunkSize);
  if (inside && WriteBuffer(kModeDownload, 0, offset, ChunkSize, control, last ? nullptr : chunk)) return true;
  if (inside && !last) std::memcpy(TransferBuffer, chunk, ChunkSize);
  Fail("Write buffer command error Error 912!\nPlease contact your vendor!", kExitDownloadFailed);
  return false;
}

bool Save(std::uint8_t control) {
  if (WriteBuffer(kModeDownloadAndSave, 0, 0, 0, control)) return true;
  Fail("Write buffer command error Error 913!\nPlease contact your vendor!", kExitSaveFailed);
  return false;
}

}  // namespace

bool Family5Flow() {
  FlowStart(false);
  const std::uint8_t flags = PackageOption(kUpdateFlags);
  if (PackageModelCode() == "MRT-301" && (flags & 0x02)) {
    if (!Open() || !SendChunk(0, kBootControl, true) || !Save(kBootControl)) return false;
    WaitWithMessages(5000);
    ReloadWait();
  }
  const std::uint8_t control = (flags & 0x01) ? 0x80 : 0x00;
  if (!Open()) return false;
  const std::uint32_t count = DownloadLength / ChunkSize;
  TouchImageRange(FirmwareImage(), DownloadStart, std::uint64_t{count} * ChunkSize);
  ui::ShowDownloadProgress(0, count);
  for (std::uint32_t i = 0; i < count; ++i) {
    if (!SendChunk(DownloadStart + i * ChunkSize, control, i + 1 == count)) return false;
    ui::ShowDownloadProgress(i + 1, count);
  }
  return Save(control);
}

}  // namespace kalibrex
