// The pieces of a kernel-target command that need no kernel header: how long its CDB is, and moving its data
// between the shared memory area and a buffer of the handler's own. Kept apart so that they can be tested
// without a kernel.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace kalibrex::drive_tcmu {

// One piece of a command's data: `length` bytes at `offset` from the start of the shared memory area.
struct DataSegment {
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
};

// The CDB length the kernel's target core copies into the ring, which names no length itself: by the opcode's
// group, as the kernel reckons it (vendor-specific groups 6 and 7, opcodes 0xC0-0xFF, count as 10 bytes).
std::size_t CdbLength(std::uint8_t opcode);

// Sum of the segments' lengths.
std::uint64_t DataLength(std::span<const DataSegment> segments);

// False, and nothing moved, when a segment lies outside `area`. Gather fills `out` with the first out.size()
// bytes of the data; Scatter writes `in` over the first in.size() bytes.
bool Gather(std::span<const std::uint8_t> area, std::span<const DataSegment> segments, std::span<std::uint8_t> out);
bool Scatter(std::span<std::uint8_t> area, std::span<const DataSegment> segments, std::span<const std::uint8_t> in);

}  // namespace kalibrex::drive_tcmu
