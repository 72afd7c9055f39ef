// Choosing literals and matches: a shortest-path parse under a bit-price model.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "tools/packing/lh4_block.h"
#include "tools/packing/lh4_format.h"

namespace kalibrex::pack {

// Prices in 1/16 bit. Distance class prices include the class's extra bits.
struct PriceModel {
  std::array<std::uint32_t, kSymbolCount> symbol{};
  std::array<std::uint32_t, kDistanceClassCount> distanceClass{};

  // A first guess before any statistics exist.
  static PriceModel Initial();
  // Prices from the token counts of a block: about -log2 of each symbol's share.
  static PriceModel FromHistogram(const BlockHistogram& histogram);
};

// The model that applies from input byte `start` on, until the next region's start.
struct PriceRegion {
  std::size_t start = 0;
  PriceModel model;
};

struct ParseOptions {
  int maxChain = 256;
  // A match this long is taken at once, without weighing the positions it covers.
  std::size_t niceLength = 128;
};

// Tokens covering `data` exactly, cheapest under the regions' prices (regions sorted, the first at 0).
std::vector<Token> ParseOptimal(std::span<const std::uint8_t> data, std::span<const PriceRegion> regions,
                                const ParseOptions& options);

}  // namespace kalibrex::pack
