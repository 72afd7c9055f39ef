// Where one Huffman block ends and the next begins.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "tools/packing/lh4_format.h"

namespace kalibrex::pack {

// Block boundaries as token indices: 0, ..., tokens.size(); every block holds 1 to kMaxBlockSymbols tokens.
// Splits where the sum of the blocks' exact sizes drops, into parts of at least `smallest` (> 0) tokens, and gives
// long runs of one repeated token a block of their own, where they cost no bits per token.
std::vector<std::size_t> SplitBlocks(std::span<const Token> tokens, std::size_t smallest);

}  // namespace kalibrex::pack
