#include "package/container.h"

#include "package/container_state.h"
#include "package/drive_identity.h"
#include "package/lh4_decoder.h"
#include "package/package.h"

namespace kalibrex {
namespace {

// Head bytes past the end of the image (a segment 2 head behind a large compressed size) read as zero, like
// every image byte the package does not have.
std::uint32_t HeadValue32(std::uint32_t at) {
  std::uint32_t value = 0;
  for (std::uint32_t i = 0; i < 4; ++i) value = (value << 8) | ImageByte(at + i);
  return value;
}

}  // namespace

CurrentSegmentValues& MutableCurrentSegment() {
  static CurrentSegmentValues values;
  return values;
}

const CurrentSegmentValues& CurrentSegment() { return MutableCurrentSegment(); }

bool SelectSegment(int n) {
  CurrentSegmentValues& segment = MutableCurrentSegment();
  if (n == 1) segment.SegmentCursor = 0;
  const std::uint32_t start = segment.SegmentCursor;
  segment.ReadPosition = start + kSegmentHeadSize;
  segment.DecodedSize = HeadValue32(start + 20);
  const std::uint32_t compressedSize = HeadValue32(start + 26);
  segment.BytesLeft = compressedSize;
  segment.IdentityPosition = start + 14;
  segment.SegmentCursor = compressedSize + kSegmentHeadSize;
  // The complements at 15, 17 and 19 prove the stored bytes intact; matching looks at the values only.
  return ImageByte(start + 14) == DriveIdentity[0] && ImageByte(start + 16) == DriveIdentity[1] &&
         ImageByte(start + 18) == DriveIdentity[2];
}

std::uint16_t CurrentBlockCount() { return lh4::Decoder().BlockCount; }

void ResetContainerState() {
  MutableCurrentSegment() = CurrentSegmentValues{};
  lh4::ResetDecoder();
  SimulateWindowShortage(false);
}

}  // namespace kalibrex
