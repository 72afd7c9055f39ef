// The building blocks the family flows share: chunked downloads, commit with its version check, and the
// preparation of a container's segment.
#include <algorithm>
#include <cstring>
#include <string>

#include "drive/command.h"
#include "drive/drive_commands.h"
#include "drive/enumeration.h"
#include "frontend/exit_codes.h"
#include "frontend/run_record.h"
#include "frontend/shared_routines.h"
#include "frontend/ui_hooks.h"
#include "package/container.h"
#include "package/drive_identity.h"
#include "package/package.h"
#include "package/package_sanity.h"
#include "platform/os/os.h"
#include "update/discovery.h"
#include "update/family_flows.h"
#include "update/update_run.h"
#include "update/working_values.h"

namespace kalibrex {

namespace {

// The package check at start keeps every range inside the image; this only refuses to read past it if that
// ever failed, ending the run as a failed download would.
bool InsideImage(std::uint64_t imageOffset, std::uint32_t length) {
  return length <= kTransferBufferSize && imageOffset + length <= kImageSize;
}

// A piece goes to the drive straight from the image. TransferBuffer still ends as if every piece had been copied
// there first: the last piece of a range, and one that fails, are (a command after a download that is answered
// short leaves the rest of the buffer as it was).
bool SendPiece(const std::uint8_t* source, std::uint64_t imageOffset, std::uint32_t driveOffset, std::uint32_t length,
               std::uint8_t marker1, std::uint8_t marker2, bool last) {
  if (!InsideImage(imageOffset, length)) {
    AbortError911();
    return false;
  }
  const std::uint8_t* piece = source + imageOffset;
  if (last) std::memcpy(TransferBuffer, piece, length);
  if (!DownloadChunk(driveOffset, length, marker1, marker2, last ? nullptr : piece)) {
    if (!last) std::memcpy(TransferBuffer, piece, length);
    AbortError911();
    return false;
  }
  return true;
}

}  // namespace

void TouchImageRange(const std::uint8_t* source, std::uint64_t start, std::uint64_t length) {
  constexpr std::uint64_t kPage = 4096;  // the smallest page of the systems the program runs on
  const std::uint64_t end = std::min<std::uint64_t>(start + length, kImageSize);
  volatile std::uint8_t sink = 0;
  for (std::uint64_t at = start; at < end; at += kPage) sink = sink + source[at];
}

bool SendFixedChunks(const std::uint8_t* source, std::uint32_t imageStart, std::uint32_t driveStart,
                     std::uint32_t count, std::uint8_t marker1, std::uint8_t marker2) {
  TouchImageRange(source, imageStart, std::uint64_t{count} * ChunkSize);
  ui::ShowDownloadProgress(0, count);
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::uint64_t step = std::uint64_t{i} * ChunkSize;
    if (!SendPiece(source, imageStart + step, static_cast<std::uint32_t>(driveStart + step), ChunkSize, marker1,
                   marker2, i + 1 == count)) {
      return false;
    }
    ui::ShowDownloadProgress(i + 1, count);
  }
  return true;
}

bool SendRemainingBytes(const std::uint8_t* source, std::uint32_t length) {
  DownloadLength = length;
  RunningTotal = 0;
  const std::uint32_t pieces = length / ChunkSize + (length % ChunkSize != 0 ? 1 : 0);
  std::uint32_t sent = 0;
  TouchImageRange(source, DownloadStart, length);
  ui::ShowDownloadProgress(0, pieces);
  while (DownloadLength != 0) {
    const std::uint32_t offset = DownloadStart + RunningTotal;
    if (DownloadLength < ChunkSize) {
      if (!SendPiece(source, offset, offset, DownloadLength, 0, 0, true)) return false;
      DownloadLength = 0;
    } else {
      DownloadLength -= ChunkSize;
      if (!SendPiece(source, offset, offset, ChunkSize, 0, 0, DownloadLength == 0)) return false;
      RunningTotal += ChunkSize;
    }
    ui::ShowDownloadProgress(++sent, pieces);
  }
  return true;
}

bool CommitAndVerify(std::uint8_t flags, CommitWait wait, const char* failureMessage) {
  if (CommitFirmware(flags)) return true;
  if (wait == CommitWait::WithMessages) {
    WaitWithMessages(3000);
  } else {
    os::SleepMs(3000);
  }
  // A commit may report failure although the drive took the firmware: its revision tells, in the drive's own
  // answer only (the area still holds the last chunk sent).
  if (InquiryIntoClearedArea() && std::memcmp(TransferBuffer + kInquiryRevisionStart, PackageConfigBytes(), 4) == 0) {
    return true;
  }
  RunEnding ending{.exitCode = kExitNothingFits, .closeWindow = true, .restoreSystemMenu = true};
  if (failureMessage && *failureMessage) ending.message = failureMessage;
  EndRun(ending);
  return false;
}

bool PrepareContainerImage() {
  // An unread page leaves another command's bytes in the buffer: no identity, no segment.
  if (!ReadParameterPage(kIdentityPage)) {
    EndRun({.message = kNoMatchMessage, .exitCode = kExitNothingFits});
    return false;
  }
  DriveIdentity[0] = TransferBuffer[kPageTripletStart];
  DriveIdentity[1] = TransferBuffer[kPageTripletStart + 2];
  DriveIdentity[2] = TransferBuffer[kPageTripletStart + 4];
  const int segment = SelectSegment(1) ? 1 : SelectSegment(2) ? 2 : 0;
  if (segment == 0) {
    EndRun({.message = kNoMatchMessage, .exitCode = kExitNothingFits});
    return false;
  }
  DriveRecordOf(CurrentDevice).image = "container segment " + std::to_string(segment);
  DecodeSegment();
  // An image of zeros passes the checksum: a segment that decoded to nothing (or to a few bytes) leaves one.
  std::string zeros;
  if (!LastDecodeComplete() || !DecodedImageChecksumOk(DecodedImage) || !SentRangesHoldData(DecodedImage, zeros)) {
    EndRun({.message = "Checksum error!", .exitCode = kExitNothingFits});
    return false;
  }
  return true;
}

}  // namespace kalibrex
