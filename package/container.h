// The compressed container: two segments, each a 48-byte head and an -lh4- stream, and the segment decoder.
#pragma once

#include <cstdint>

namespace kalibrex {

inline constexpr std::uint32_t kSegmentHeadSize = 48;

// Examines segment n (1 or 2; segment 2 only right after segment 1) and makes it the current segment. True when
// its identity values equal DriveIdentity.
bool SelectSegment(int n);

// Decodes the current segment into DecodedImage, which it clears first: past the decoded bytes it holds zeros.
void DecodeSegment();
// False when the last DecodeSegment stopped before its decoded size: a malformed stream, a size past
// DecodedImage, or no window. What it left in DecodedImage must not be sent, whatever its checksum says (an
// untouched, all-zero image passes it).
bool LastDecodeComplete();

// Back to the start values (cursor, bit reader, BlockCount, tables); for tests.
void ResetContainerState();

// What SelectSegment leaves for its callers and for DecodeSegment. Offsets are image offsets, 32-bit like the
// head's fields, so they wrap rather than grow.
struct CurrentSegmentValues {
  std::uint32_t SegmentCursor = 0;     // where the next SelectSegment(2) looks: 48 + the last compressed size
  std::uint32_t IdentityPosition = 0;  // the current segment's IdentityTriplet
  std::uint32_t DecodedSize = 0;
  std::uint32_t BytesLeft = 0;     // compressed bytes not yet taken by the bit reader
  std::uint32_t ReadPosition = 0;  // next compressed byte
};
const CurrentSegmentValues& CurrentSegment();

// Symbols left in the decoder's current block (0 after a complete stream).
std::uint16_t CurrentBlockCount();

// Makes every later DecodeSegment fail to obtain its window, as when memory is short; for tests.
void SimulateWindowShortage(bool shortage);

}  // namespace kalibrex
