/*
 * Finds earlier occurrences through hash chains keyed on three bytes. head_ holds the newest
 * position for each hash, and previous_ links each position to the one before it with the same
 * hash, stored by position modulo the window. FindAndInsert walks a chain from newest to oldest,
 * records each strictly longer match, then adds the position itself.
 */
#include "tools/packing/match_finder.h"

#include <algorithm>

namespace kalibrex::pack {

MatchFinder::MatchFinder(std::span<const std::uint8_t> data, int maxChain)
    : data_(data), head_(std::size_t{1} << kHashBits, -1), previous_(kWindowSize, -1), maxChain_(maxChain) {}

std::uint32_t MatchFinder::Hash(std::size_t pos) const {
  const std::uint32_t key = data_[pos] | (std::uint32_t{data_[pos + 1]} << 8) | (std::uint32_t{data_[pos + 2]} << 16);
  // Multiplicative hash: the top 15 bits of the product index head_. It reads pos to pos + 2, so
  // callers check that three bytes remain.
  return (key * 2654435761u) >> (32 - kHashBits);
}

void MatchFinder::Insert(std::size_t pos) {
  // Fewer than three bytes left means no match can start here.
  if (pos + kMinMatch > data_.size()) return;
  const std::uint32_t h = Hash(pos);
  previous_[pos % kWindowSize] = head_[h];
  head_[h] = static_cast<std::int64_t>(pos);
}

std::size_t MatchFinder::FindAndInsert(std::size_t pos, MatchList& out) {
  if (pos + kMinMatch > data_.size()) return 0;
  const std::size_t maxLength = std::min(kMaxMatch, data_.size() - pos);
  const auto here = static_cast<std::int64_t>(pos);
  // A candidate at here - 4096 is at distance 4095; its previous_ slot is the one pos will take,
  // and this stays intact because Insert(pos) comes after the walk.
  const std::int64_t oldest = here - static_cast<std::int64_t>(kWindowSize);
  const std::uint8_t* const current = data_.data() + pos;

  std::size_t count = 0;
  // Starting at 2 means the first accepted match is at least 3 long.
  std::size_t best = kMinMatch - 1;
  int chain = maxChain_;
  // A slot of previous_ is only reused 4096 positions later, so every entry still in the window is intact.
  for (std::int64_t candidate = head_[Hash(pos)]; candidate >= oldest && candidate >= 0 && chain-- > 0;
       candidate = previous_[static_cast<std::size_t>(candidate) % kWindowSize]) {
    const std::uint8_t* const earlier = data_.data() + candidate;
    // A candidate can only beat best if byte best agrees; the first-byte test rejects hash
    // collisions cheaply.
    if (earlier[best] != current[best] || earlier[0] != current[0]) continue;
    std::size_t length = 0;
    while (length < maxLength && earlier[length] == current[length]) ++length;
    if (length <= best) continue;
    best = length;
    // The candidate just before pos gets distance 0. The walk goes from newest to oldest, so each
    // length gets its nearest distance.
    out[count++] = {static_cast<std::uint16_t>(length), static_cast<std::uint16_t>(here - candidate - 1)};
    if (length == maxLength) break;
  }
  Insert(pos);
  return count;
}

}  // namespace kalibrex::pack
