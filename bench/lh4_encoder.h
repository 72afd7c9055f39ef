// A compact -lh4- encoder for the benchmark: greedy LZ77 over a 4096-byte window and one Huffman code set per
// block. It only has to make realistic streams for the decoder to chew on; it is not the packaging tool's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace kalibrex::bench {

std::vector<std::uint8_t> EncodeLh4(const std::uint8_t* data, std::size_t size);

}  // namespace kalibrex::bench
