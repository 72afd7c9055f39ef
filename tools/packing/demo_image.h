// A made-up firmware image for the demo program: deterministic, shaped like real firmware.
#pragma once

#include <cstdint>
#include <vector>

#include "tools/packing/container_builder.h"

namespace kalibrex::pack {

// Where the demo package says the identity block is, and the triplet the simulated drive's built-in scenario
// reports in its parameter page 7.
inline constexpr std::uint32_t kDemoIdentityOffset = 0x190000;
inline constexpr Triplet kDemoTriplet = {0x12, 0xED, 0x34, 0xCB, 0x56, 0xA9};

// 2 MB: vector table, code-like runs of instruction patterns, tables, strings, a calibration area of noise,
// the identity block, and erased (0xFF) flash at the top. The same bytes on every run and machine. Both variant
// bytes are 0, and the check word is set so the image can also serve as a container segment.
std::vector<std::uint8_t> MakeDemoImage();

}  // namespace kalibrex::pack
