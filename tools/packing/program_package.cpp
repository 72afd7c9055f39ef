#include "tools/packing/program_package.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "package/container.h"
#include "package/drive_identity.h"
#include "package/package.h"
#include "package/package_sanity.h"
#include "tools/packing/captured_output.h"
#include "tools/packing/file_io.h"
#include "tools/packing/package_builder.h"

namespace kalibrex::pack {

namespace {

// The 2 MB the tool is about to write, the package block and DecodedImage, are not yet in memory: asking for all
// of their pages at once costs half of what taking them one fault at a time does. Kernels without the request
// just take the faults.
void PrepareForWriting(void* start, std::size_t size) {
#ifdef MADV_POPULATE_WRITE
  constexpr std::uintptr_t kPage = 4096;
  const auto first = (reinterpret_cast<std::uintptr_t>(start) + kPage - 1) & ~(kPage - 1);
  const auto last = (reinterpret_cast<std::uintptr_t>(start) + size) & ~(kPage - 1);
  if (last > first) madvise(reinterpret_cast<void*>(first), last - first, MADV_POPULATE_WRITE);
#else
  (void)start;
  (void)size;
#endif
}

// The program is mapped, not read: only the package block is ever copied.
bool FindMarkerInFile(InputFile& file, std::size_t& offset, std::string& problem) {
  std::span<const std::uint8_t> program;
  if (!file.Map(program, problem)) return false;
  const std::size_t count = CountPackageMarkers(program, offset);
  return CheckPackageMarker(count, program.size(), offset, problem);
}

}  // namespace

bool LoadProgramPackage(const std::string& path, std::size_t& markerOffset, std::string& problem) {
  InputFile file;
  if (!file.Open(path, kProgramInput, problem)) return false;
  if (!FindMarkerInFile(file, markerOffset, problem)) {
    problem = path + ": " + problem;
    return false;
  }
  PrepareForWriting(PackageStampArea(), kStampSize);
  PrepareForWriting(DecodedImage, kImageSize);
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
