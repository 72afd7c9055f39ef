// Length-limited Huffman code lengths and canonical code values.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace kalibrex::pack {

inline constexpr std::size_t kMaxHuffmanSymbols = 512;

// Optimal code lengths of at most maxLength bits for the symbols with a nonzero frequency; unused symbols get 0.
// With two or more used symbols the code is complete; a single used symbol gets length 1, which is not a
// complete code: callers send such a code in its single-symbol form instead. At most kMaxHuffmanSymbols symbols;
// `lengths` has one entry per frequency. Allocates nothing unless the limit binds.
void LimitedCodeLengths(std::span<const std::uint32_t> frequencies, int maxLength, std::span<std::uint8_t> lengths);
std::vector<std::uint8_t> LimitedCodeLengths(std::span<const std::uint32_t> frequencies, int maxLength);

// Canonical codes: shorter codes first, and within one length in increasing symbol order, which is the order
// the decoder's table builder hands them out.
std::vector<std::uint16_t> CanonicalCodes(std::span<const std::uint8_t> lengths);

}  // namespace kalibrex::pack
