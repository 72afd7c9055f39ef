/*
 * Chooses the token sequence for the -lh4- encoder by pricing every symbol in sixteenths of a bit
 * and finding the cheapest path from the first input byte to the last. PriceModel::Initial gives
 * flat prices for a first parse; FromHistogram turns a block's token counts into prices for a
 * later one. ParseOptimal walks positions in order, lowering the cost of the position a literal or
 * each reported match would reach, and records the token that did it. It then walks those recorded
 * tokens back from the end, switching price model wherever a region starts.
 */
#include "tools/packing/lh4_parser.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "tools/packing/match_finder.h"

namespace kalibrex::pack {

namespace {

// Prices are fixed point in 1/16 bit, so an 8-bit literal costs 128.
constexpr std::uint32_t kBit = 16;

template <std::size_t N>
std::array<std::uint32_t, N> PricesFromCounts(const std::array<std::uint32_t, N>& counts) {
  std::uint64_t total = 0;
  std::size_t used = 0;
  for (std::uint32_t c : counts) {
    total += c;
    used += c != 0 ? 1 : 0;
  }
  std::array<std::uint32_t, N> prices{};
  // This also covers an all-zero histogram: every symbol then costs 4 bits (64).
  if (used <= 1) {
    // A single-symbol code costs nothing; anything else would need a code of its own.
    for (std::size_t s = 0; s < N; ++s) prices[s] = counts[s] != 0 ? 0 : 4 * kBit;
    return prices;
  }
  const double all = static_cast<double>(total);
  // Unseen symbols are priced a little above the rarest seen one, so a new parse may still try them.
  const double unseen = std::log2(all) + 2.0;
  for (std::size_t s = 0; s < N; ++s) {
    // At least 1 bit and at most 24; e.g. 250 of 1000 gives log2(4) = 2 bits = 32, and an unseen
    // symbol in that block costs about 11.97 bits, rounded to 191.
    const double bits = counts[s] != 0 ? std::max(1.0, std::log2(all / counts[s])) : unseen;
    prices[s] = static_cast<std::uint32_t>(std::lround(std::min(bits, 24.0) * kBit));
  }
  return prices;
}

}  // namespace

PriceModel PriceModel::Initial() {
  PriceModel m;
  // Literals cost 8 bits (128) and match symbols 9 bits (144).
  for (int s = 0; s < kSymbolCount; ++s) m.symbol[static_cast<std::size_t>(s)] = (s < 256 ? 8 : 9) * kBit;
  for (int d = 0; d < kDistanceClassCount; ++d) {
    // Class d costs 3 bits plus its extra bits: class 5 costs 3 + 4 = 7 bits, or 112.
    m.distanceClass[static_cast<std::size_t>(d)] = static_cast<std::uint32_t>(3 + DistanceExtraBits(d)) * kBit;
  }
  return m;
}

PriceModel PriceModel::FromHistogram(const BlockHistogram& histogram) {
  PriceModel m;
  m.symbol = PricesFromCounts(histogram.symbols);
  m.distanceClass = PricesFromCounts(histogram.distances);
  for (int d = 0; d < kDistanceClassCount; ++d) {
    // PricesFromCounts priced only the class code itself; the extra bits are added here so the
    // price covers the whole distance.
    m.distanceClass[static_cast<std::size_t>(d)] += static_cast<std::uint32_t>(DistanceExtraBits(d)) * kBit;
  }
  return m;
}

std::vector<Token> ParseOptimal(std::span<const std::uint8_t> data, std::span<const PriceRegion> regions,
                                const ParseOptions& options) {
  const std::size_t n = data.size();
  constexpr std::uint64_t kUnreached = std::numeric_limits<std::uint64_t>::max();
  // The literal step always lowers cost[pos + 1], so each position has been reached by the time
  // the loop gets to it, and arrival[n] is set for the walk back.
  std::vector<std::uint64_t> cost(n + 1, kUnreached);
  std::vector<Token> arrival(n + 1);  // the token that reaches each position on its cheapest path
  cost[0] = 0;

  MatchFinder finder(data, options.maxChain);
  MatchList matches;
  std::size_t region = 0;
  std::size_t pos = 0;
  while (pos < n) {
    while (region + 1 < regions.size() && regions[region + 1].start <= pos) ++region;
    const PriceModel& price = regions[region].model;
    const std::uint64_t here = cost[pos];

    const std::uint64_t viaLiteral = here + price.symbol[data[pos]];
    if (viaLiteral < cost[pos + 1]) {
      cost[pos + 1] = viaLiteral;
      arrival[pos + 1] = {data[pos], 0};
    }

    const std::size_t found = finder.FindAndInsert(pos, matches);
    if (found == 0) {
      ++pos;
      continue;
    }
    const MatchCandidate longest = matches[found - 1];
    // A long match is committed at once: only its own end is relaxed, and the positions it covers
    // are never weighed as starts.
    if (longest.length >= options.niceLength) {
      const std::uint64_t total = here + price.symbol[MatchSymbol(longest.length)] +
                                  price.distanceClass[static_cast<std::size_t>(DistanceClass(longest.distance))];
      const std::size_t end = pos + longest.length;
      if (total < cost[end]) {
        cost[end] = total;
        arrival[end] = {MatchSymbol(longest.length), longest.distance};
      }
      // Covered positions still go into the hash chains, which keeps the finder's increasing-order
      // rule and lets later positions match them.
      for (std::size_t skipped = pos + 1; skipped < end; ++skipped) finder.Insert(skipped);
      pos = end;
      continue;
    }
    std::size_t candidate = 0;
    // Each length uses the first candidate long enough for it, which has the nearest distance;
    // with (5, 10) and (9, 300), lengths 3-5 use 10 and 6-9 use 300.
    for (std::size_t length = kMinMatch; length <= longest.length; ++length) {
      while (matches[candidate].length < length) ++candidate;
      const std::uint16_t distance = matches[candidate].distance;
      const std::uint64_t total = here + price.symbol[MatchSymbol(length)] +
                                  price.distanceClass[static_cast<std::size_t>(DistanceClass(distance))];
      if (total < cost[pos + length]) {
        cost[pos + length] = total;
        arrival[pos + length] = {MatchSymbol(length), distance};
      }
    }
    ++pos;
  }

  std::vector<Token> tokens;
  // Each step goes back by the token's length, 1 for a literal or symbol - 253 for a match.
  for (std::size_t at = n; at > 0; at -= TokenLength(arrival[at])) tokens.push_back(arrival[at]);
  std::reverse(tokens.begin(), tokens.end());
  return tokens;
}

}  // namespace kalibrex::pack
