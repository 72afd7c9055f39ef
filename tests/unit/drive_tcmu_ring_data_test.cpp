// The kernel-target handler's ring arithmetic: how many CDB bytes the kernel passes, and moving data between the
// shared area and the handler's buffer without leaving the area.
#include <gtest/gtest.h>

#include <vector>

#include "platform/drive-tcmu/ring_data.h"

namespace kalibrex {
namespace {

using drive_tcmu::DataSegment;

// The cases cover each group in the opcode's top three bits (opcode >> 5): 0x00 and 0x12 in group
// 0, 0x3B in 1, 0x5A in 2, 0x7F in 3, 0x88 in 4, 0xA0 and 0xBE in 5, and 0xC0, 0xE7 and 0xF3 in 6
// and 7.
TEST(DriveTcmuRingData, CdbLengthFollowsTheOpcodeGroup) {
  struct Case {
    std::uint8_t opcode;
    std::size_t length;
  };
  const Case cases[] = {
      {0x00, 6},  {0x12, 6},  {0x3B, 10}, {0x5A, 10}, {0x7F, 12}, {0x88, 16},
      {0xA0, 12}, {0xBE, 12}, {0xC0, 10}, {0xE7, 10}, {0xF3, 10},  // vendor groups: 10, not the 12 sent
  };
  // int{c.opcode} makes a failure print the opcode as a number, not as a character.
  for (const Case& c : cases) EXPECT_EQ(c.length, drive_tcmu::CdbLength(c.opcode)) << int{c.opcode};
}

TEST(DriveTcmuRingData, DataMovesAcrossSegmentsAndNeverOutsideTheArea) {
  std::vector<std::uint8_t> area(32);
  // Each area byte equals its offset, so a gathered value shows where it was read: segment {10, 3}
  // yields 10, 11, 12.
  for (std::size_t i = 0; i < area.size(); ++i) area[i] = static_cast<std::uint8_t>(i);
  struct Case {
    const char* name;
    std::vector<DataSegment> segments;
    std::size_t wanted;
    bool inside;
    std::vector<std::uint8_t> gathered;
  };
  // In the wrap case, 8 plus ~0 overflows 64 bits, so the check must reject it rather than see a
  // small end offset.
  const std::vector<Case> cases = {
      {"two segments", {{4, 2}, {10, 3}}, 5, true, {4, 5, 10, 11, 12}},
      {"fewer bytes wanted than the segments hold", {{4, 2}, {10, 3}}, 3, true, {4, 5, 10}},
      {"segment ending at the area's end", {{30, 2}}, 2, true, {30, 31}},
      {"segment past the end", {{30, 3}}, 3, false, {}},
      {"offset past the end", {{40, 1}}, 1, false, {}},
      {"length that would wrap around", {{8, ~std::uint64_t{0}}}, 1, false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Filled with 0xEE so that a rejected case can show Gather wrote nothing.
    std::vector<std::uint8_t> out(c.wanted, 0xEE);
    EXPECT_EQ(c.inside, drive_tcmu::Gather(area, c.segments, out));
    if (c.inside) {
      EXPECT_EQ(c.gathered, out);
    } else {
      EXPECT_EQ(std::vector<std::uint8_t>(c.wanted, 0xEE), out) << "nothing moved";
    }

    std::vector<std::uint8_t> target(area.size(), 0);
    const std::vector<std::uint8_t> in(c.wanted, 0x77);
    EXPECT_EQ(c.inside, drive_tcmu::Scatter(target, c.segments, in));
    std::size_t written = 0;
    // The target starts all zero, so the count of 0x77 bytes is exactly what Scatter wrote: every
    // wanted byte when inside, none otherwise.
    for (std::uint8_t b : target) written += b == 0x77;
    EXPECT_EQ(c.inside ? c.wanted : 0, written);
  }
}

}  // namespace
}  // namespace kalibrex
