// The flows of families 1 to 4 (vendor download and commit commands).
#include "update/family_flows.h"

#include "drive/command.h"
#include "drive/drive_commands.h"
#include "frontend/exit_codes.h"
#include "frontend/shared_routines.h"
#include "frontend/ui_hooks.h"
#include "package/package.h"
#include "update/discovery.h"
#include "update/update_run.h"
#include "update/working_values.h"

namespace kalibrex {

namespace {

// Error 979 ends a failed commit in families 1 and 4 (and a failed PrepareDownload in family 4);
// Error 981 ends a failed main-range commit in families 3 and 4.
constexpr const char* kError979 = "Error 979!!!\nPlease contact your vendor immediately!";
constexpr const char* kError981 = "Error 981!!!\nPlease contact your vendor immediately!";

}  // namespace

// The bar's maximum is the package's CommandTimeout value; only Family3Flow passes true.
void FlowStart(bool resetPosition) {
  ui::SetProgressMin(0);
  ui::SetProgressMax(static_cast<int>(CommandTimeout));
  if (resetPosition) ui::SetProgressPosition(0);
  ui::SetStatusText("Upload...");
}

namespace {

// A container package sends the segment PrepareContainerImage decoded into DecodedImage, a raw
// package its image as stamped; only families 1 and 2 take this choice, families 3 and 4 always
// send FirmwareImage().
const std::uint8_t* UpdateSource() { return ImageKind == kImageKindContainer ? DecodedImage : FirmwareImage(); }

std::uint8_t UpdateFlags() { return PackageOption(kUpdateFlags); }

// Bit 0x01 or 0x04 of the update flags asks for the upper range first; forced flags 0x0C give 0x0C
// & 0x05 = 0x04, so it is wanted.
bool UpperRangeWanted() { return (UpdateFlags() & 0x05) != 0; }

bool CommitUpperRange(std::uint8_t flags) {
  if (CommitFirmware(flags)) return true;
  AbortError972();
  return false;
}

}  // namespace

bool Family1Flow() {
  FlowStart(false);
  if (ImageKind == kImageKindContainer && !PrepareContainerImage()) return false;
  // Whole chunks only, at the same offset in image and drive.
  if (!SendFixedChunks(UpdateSource(), DownloadStart, DownloadStart, DownloadLength / ChunkSize, 0, 0)) return false;
  return CommitAndVerify(UpdateFlags(), CommitWait::WithMessages, kError979);
}

bool Family2Flow() {
  FlowStart(false);
  if (ImageKind == kImageKindContainer && !PrepareContainerImage()) return false;
  // A range of exactly 0x40000 bytes marks a single-range package: the forced flags send and
  // commit the upper range, then the flow returns before the main range.
  if (DownloadLength == 0x40000) {
    SingleRangeOnly = true;
    SetUpdateFlags(0x0C);
  }
  if (UpperRangeWanted()) {
    DownloadLength = 0x1E0000;
    // Image bytes 0x1A0000 to 0x1E0000 (0x40000 bytes) go to drive offset 0; a ChunkSize of 0x8000
    // makes that 8 chunks.
    if (!SendFixedChunks(UpdateSource(), 0x1A0000, 0, (0x1E0000 - 0x1A0000) / ChunkSize, 0, 0)) return false;
    if (!CommitUpperRange(0x0C)) return false;
  }
  // These values are left set even when a single-range package returns just below.
  DownloadLength = 0x1A0000;
  RunningTotal = 0;
  if (SingleRangeOnly) return true;
  if (!SendRemainingBytes(UpdateSource(), 0x1A0000)) return false;
  // Masking with 0xF3 clears bits 0x04 and 0x08 for the main commit; the empty message makes a
  // failed check end without a message box.
  return CommitAndVerify(UpdateFlags() & 0xF3, CommitWait::PlainSleep, "");
}

bool Family3Flow() {
  FlowStart(true);
  if (DownloadLength == 0x80000) {
    SingleRangeOnly = true;
    SetUpdateFlags(0x0C);
  }
  if (UpperRangeWanted()) {
    DownloadLength = 0x1F0000;
    // Only this model code puts the marker characters into its upper-range chunks; all others send
    // zeros.
    const bool marked = PackageModelCode() == "MRW-502";
    if (!SendFixedChunks(FirmwareImage(), 0x170000, 0, (0x1F0000 - 0x170000) / ChunkSize, marked ? kMrw502Marker1 : 0,
                         marked ? kMrw502Marker2 : 0)) {
      return false;
    }
    if (!CommitUpperRange(0x0C)) return false;
  }
  DownloadLength = 0x170000;
  RunningTotal = 0;
  if (SingleRangeOnly) return true;
  if (!SendRemainingBytes(FirmwareImage(), 0x170000)) return false;
  return CommitAndVerify(UpdateFlags() & 0xF3, CommitWait::PlainSleep, kError981);
}

bool Family4Flow() {
  FlowStart(false);
  const RunEnding error979{.message = kError979, .exitCode = kExitNothingFits, .restoreSystemMenu = true};
  // Bit 0x20 asks for a first 0x187000-byte send committed with flags 0x0A; the bit is then
  // cleared so later flag reads no longer see it.
  if (UpdateFlags() & 0x20) {
    if (!SendRemainingBytes(FirmwareImage(), 0x187000)) return false;
    if (!CommitFirmware(0x0A)) {
      EndRun(error979);
      return false;
    }
    SetUpdateFlags(UpdateFlags() & 0xDF);
  }
  WaitWithMessages(2000);
  if (!PrepareDownload()) {
    EndRun(error979);
    return false;
  }
  WaitWithMessages(3000);
  if (DownloadLength == 0x50000) {
    SingleRangeOnly = true;
    SetUpdateFlags(0x04);
  }
  if (UpperRangeWanted()) {
    // The drive's variant digit from discovery must equal the image's variant byte, unless the
    // drive shows its boot code.
    if (!CurrentDriveShowsBootCode && DriveVariant != ImageByte(kVariantByteUpperOffset)) {
      EndRun({.message = "Error 978!\nPlease contact your vendor!", .exitCode = kExitNothingFits});
      return false;
    }
    DownloadLength = 0x200000;
    if (!SendFixedChunks(FirmwareImage(), 0x1A0000, 0x1A0000, (0x200000 - 0x1A0000) / ChunkSize, 0, 0)) {
      return false;
    }
    if (!CommitUpperRange(UpdateFlags())) return false;
  }
  DownloadLength = 0x197000;
  RunningTotal = 0;
  if (SingleRangeOnly) return true;
  if (!CurrentDriveShowsBootCode && DriveVariant != ImageByte(kVariantByteMainOffset)) {
    EndRun({.message = "Error 980!\nPlease contact your vendor!", .exitCode = kExitNothingFits});
    return false;
  }
  if (!SendRemainingBytes(FirmwareImage(), 0x197000)) return false;
  // Masking with 0xFB clears bit 0x04, the upper-range request, for the main commit.
  return CommitAndVerify(UpdateFlags() & 0xFB, CommitWait::PlainSleep, kError981);
}

bool RunFamilyFlow(int family) {
  switch (family) {
    case 1: return Family1Flow();
    case 2: return Family2Flow();
    case 3: return Family3Flow();
    case 4: return Family4Flow();
    case 5: return Family5Flow();
    // Any other family number returns false without sending anything.
    default: return false;
  }
}

}  // namespace kalibrex
