/*
 * Sizes a CDB by its opcode group and moves a command's data between the shared area and a
 * contiguous buffer. Gather and Scatter first check every segment against the area and fail before
 * copying anything. They then walk the segments in order until the buffer is used up, so a buffer
 * shorter than the segments' total touches only the leading bytes.
 */
#include "platform/drive-tcmu/ring_data.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace kalibrex::drive_tcmu {

namespace {

bool InsideArea(std::size_t area_size, std::span<const DataSegment> segments) {
  return std::all_of(segments.begin(), segments.end(), [area_size](const DataSegment& segment) {
    // Offset is checked first, so the test length <= size - offset cannot wrap the way offset +
    // length could.
    return segment.offset <= area_size && segment.length <= area_size - segment.offset;
  });
}

}  // namespace

std::size_t CdbLength(std::uint8_t opcode) {
  static constexpr std::array<std::size_t, 8> kByGroup = {6, 10, 10, 12, 16, 12, 10, 10};
  // The top three bits are the group (0 to 7): opcode 0x28 shifts to group 1, which is 10 bytes,
  // and 0xA0 to group 5, which is 12.
  return kByGroup[opcode >> 5];
}

std::uint64_t DataLength(std::span<const DataSegment> segments) {
  std::uint64_t total = 0;
  for (const DataSegment& segment : segments) total += segment.length;
  return total;
}

bool Gather(std::span<const std::uint8_t> area, std::span<const DataSegment> segments, std::span<std::uint8_t> out) {
  if (!InsideArea(area.size(), segments)) return false;
  std::size_t done = 0;
  for (const DataSegment& segment : segments) {
    if (done == out.size()) break;
    const std::size_t n = std::min<std::size_t>(segment.length, out.size() - done);
    std::memcpy(out.data() + done, area.data() + segment.offset, n);
    done += n;
  }
  return true;
}

bool Scatter(std::span<std::uint8_t> area, std::span<const DataSegment> segments, std::span<const std::uint8_t> in) {
  if (!InsideArea(area.size(), segments)) return false;
  std::size_t done = 0;
  for (const DataSegment& segment : segments) {
    if (done == in.size()) break;
    const std::size_t n = std::min<std::size_t>(segment.length, in.size() - done);
    std::memcpy(area.data() + segment.offset, in.data() + done, n);
    done += n;
  }
  return true;
}

}  // namespace kalibrex::drive_tcmu
