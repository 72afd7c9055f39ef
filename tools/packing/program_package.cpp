#include "tools/packing/program_package.h"

#include <cstring>
#include <vector>

#include "package/container.h"
#include "package/drive_identity.h"
#include "package/package.h"
#include "tools/packing/captured_output.h"
#include "tools/packing/file_io.h"
#include "tools/packing/package_builder.h"

namespace kalibrex::pack {

bool LoadProgramPackage(const std::string& path, std::size_t& markerOffset, std::string& problem) {
  std::vector<std::uint8_t> program;
  if (!ReadWholeFile(path, program, problem)) return false;
  if (!FindPackageMarker(program, markerOffset, problem)) {
    problem = path + ": " + problem;
    return false;
  }
  LoadPackage(program.data() + markerOffset + kMarkerSize, kStampSize);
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
  report.checksumOk = DecodedImageChecksumOk(DecodedImage);
  return report;
}

}  // namespace kalibrex::pack
