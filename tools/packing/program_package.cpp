#include "tools/packing/program_package.h"

#include <algorithm>
#include <cstring>
#include <span>
#include <vector>

#include "package/container.h"
#include "package/package.h"
#include "package/package_sanity.h"
#include "tools/packing/captured_output.h"
#include "tools/packing/file_io.h"
#include "tools/packing/package_builder.h"
#include "update/selection_state.h"

namespace kalibrex::pack {

namespace {

// Reads the program in pieces: only the package block is ever held whole.
bool FindMarkerInFile(const InputFile& file, std::size_t& offset, std::string& problem) {
  constexpr std::size_t kPiece = std::size_t{1} << 18;
  constexpr std::size_t kCarry = kMarkerSize - 1;  // a marker may start in one piece and end in the next
  std::vector<std::uint8_t> buffer(kPiece + kCarry);
  std::size_t count = 0;
  std::uint64_t bufferStart = 0;  // file offset of buffer[0]
  std::size_t carried = 0;
  while (bufferStart + carried < file.Size()) {
    const auto piece = static_cast<std::size_t>(std::min<std::uint64_t>(kPiece, file.Size() - bufferStart - carried));
    if (!file.ReadAt(bufferStart + carried, std::span(buffer.data() + carried, piece), problem)) return false;
    const std::size_t held = carried + piece;
    std::size_t first = 0;
    const std::size_t found = CountPackageMarkers(std::span(buffer.data(), held), first);
    if (found != 0 && count == 0) offset = static_cast<std::size_t>(bufferStart + first);
    count += found;
    // The carried bytes are fewer than a marker, so no occurrence is counted twice.
    carried = std::min(held, kCarry);
    std::memmove(buffer.data(), buffer.data() + held - carried, carried);
    bufferStart += held - carried;
  }
  return CheckPackageMarker(count, file.Size(), offset, problem);
}

}  // namespace

bool LoadProgramPackage(const std::string& path, std::size_t& markerOffset, std::string& problem) {
  InputFile file;
  if (!file.Open(path, kProgramInput, problem)) return false;
  if (!FindMarkerInFile(file, markerOffset, problem)) {
    problem = path + ": " + problem;
    return false;
  }
  // Straight into the tool's own block: no second 2 MB buffer to fill and copy.
  if (!file.ReadAt(markerOffset + kMarkerSize, std::span(PackageStampArea(), kStampSize), problem)) return false;
  PackageLoaded();
  DetectImageKind();
  return true;
}

SegmentReport DecodeLoadedSegment(int n) {
  // A first pass finds the head, so that the second can present the segment's own identity as the drive's.
  DriveIdentity[0] = DriveIdentity[1] = DriveIdentity[2] = 0;
  ResetContainerState();
  SelectSegment(1);
  if (n == 2) SelectSegment(2);
  SegmentReport report;
  const std::uint32_t identity = CurrentSegment().IdentityPosition;
  for (std::uint32_t i = 0; i < 6; ++i) report.triplet[i] = ImageByte(identity + i);
  DriveIdentity[0] = report.triplet[0];
  DriveIdentity[1] = report.triplet[2];
  DriveIdentity[2] = report.triplet[4];

  ResetContainerState();
  const bool firstMatches = SelectSegment(1);
  if (n == 2) {
    report.shadowed = firstMatches;
    SelectSegment(2);
  }
  const CurrentSegmentValues& segment = CurrentSegment();
  report.headOffset = segment.IdentityPosition - 14;
  report.decodedSize = segment.DecodedSize;
  report.compressedSize = segment.BytesLeft;
  report.fitsImage = std::uint64_t{report.headOffset} + kSegmentHeadSize + report.compressedSize <= kImageSize;
  report.fitsDecodedImage = report.decodedSize <= kImageSize;

  std::memset(DecodedImage, 0, sizeof DecodedImage);
  CapturedOutput quiet;
  DecodeSegment();
  report.decoderReports = quiet.Release();
  report.endsOnBlock = CurrentBlockCount() == 0;
  report.decodeComplete = LastDecodeComplete();
  return report;
}

void JudgeDecodedSegment(SegmentReport& report) {
  report.checksumOk = DecodedImageChecksumOk(DecodedImage);
  report.rangesHoldData = SentRangesHoldData(DecodedImage, report.emptyRange);
}

}  // namespace kalibrex::pack
