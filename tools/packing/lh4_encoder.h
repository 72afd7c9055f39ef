// The -lh4- encoder: LZ77 over a 4096-byte window with static Huffman codes per block.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace kalibrex::pack {

// The compressed stream for `data`. The decoder, told the decoded size data.size(), reproduces data exactly and
// ends on a block boundary; an empty input gives an empty stream.
std::vector<std::uint8_t> EncodeLh4(std::span<const std::uint8_t> data);

}  // namespace kalibrex::pack
