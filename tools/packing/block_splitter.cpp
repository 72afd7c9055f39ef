/*
 * Chooses Huffman block boundaries for a token stream in four passes. First, long runs of matching
 * tokens get fixed cuts at both ends. Then each stretch between fixed cuts is split recursively
 * while the cheapest split costs fewer bits than the whole. Blocks over kMaxBlockSymbols are then
 * cut into equal parts, and finally neighbours are joined wherever one block costs no more than
 * two. Every cost comes from PlanBlock on a histogram that RangeCounter builds from prefix sums.
 * So a range query counts at most 2 × 511 tokens, however long the range.
 */
#include "tools/packing/block_splitter.h"

#include <algorithm>
#include <cstdint>

#include "tools/packing/lh4_block.h"

namespace kalibrex::pack {

namespace {

// Histograms of any token range from prefix histograms kept every kStride tokens.
class RangeCounter {
 public:
  // One stored histogram per 512 tokens: a larger stride saves memory but makes each Prefix call
  // add up to kStride - 1 more tokens.
  static constexpr std::size_t kStride = 512;

  // prefix_[c] holds the first c × 512 tokens and prefix_[0] is empty; for 1100 tokens prefix_
  // holds the histograms of 0, 512 and 1024 tokens.
  explicit RangeCounter(std::span<const Token> tokens) : tokens_(tokens) {
    BlockHistogram running;
    prefix_.push_back(running);
    for (std::size_t i = 0; i < tokens.size(); ++i) {
      running.Add(tokens[i]);
      if ((i + 1) % kStride == 0) prefix_.push_back(running);
    }
  }

  // Needs begin <= end; the result is the histogram of exactly the tokens [begin, end).
  BlockHistogram Range(std::size_t begin, std::size_t end) const {
    BlockHistogram h = Prefix(end);
    h.Subtract(Prefix(begin));
    return h;
  }

  // The exact size in bits of one block holding [begin, end), as PlanBlock plans it; every split
  // and merge decision compares these values.
  std::uint64_t Bits(std::size_t begin, std::size_t end) const { return PlanBlock(Range(begin, end)).bits; }

 private:
  // Starts from the last checkpoint at or below end and adds the rest: end 1100 gives checkpoint 2
  // (1024 tokens) plus tokens 1024 to 1099. end equal to the token count works because that
  // checkpoint always exists.
  BlockHistogram Prefix(std::size_t end) const {
    const std::size_t checkpoint = end / kStride;
    BlockHistogram h = prefix_[checkpoint];
    h.AddAll(tokens_.subspan(checkpoint * kStride, end - checkpoint * kStride));
    return h;
  }

  // Only a view: the caller's tokens must outlive the counter.
  std::span<const Token> tokens_;
  std::vector<BlockHistogram> prefix_;
};

// Two tokens match when their symbols are equal and, for matches, their distances fall in the same
// distance class; literal distances are ignored.
bool SameToken(const Token& a, const Token& b) {
  return a.symbol == b.symbol && (!IsMatch(a) || DistanceClass(a.distance) == DistanceClass(b.distance));
}

// A run this long pays for the header of a block of its own in any case.
constexpr std::size_t kOwnBlockRun = 256;

// Each run is measured against its first token. For example, 100 mixed tokens, 300 matching ones
// and 100 mixed give cuts 0, 100, 400, 500. The list always starts at 0 and ends at tokens.size(),
// with no duplicate cut.
std::vector<std::size_t> RunBoundaries(std::span<const Token> tokens) {
  std::vector<std::size_t> cuts{0};
  std::size_t i = 0;
  while (i < tokens.size()) {
    std::size_t j = i + 1;
    while (j < tokens.size() && SameToken(tokens[i], tokens[j])) ++j;
    // Shorter runs get no fixed cut and are left to the cost-driven splitter.
    if (j - i >= kOwnBlockRun) {
      if (cuts.back() != i) cuts.push_back(i);
      cuts.push_back(j);
    }
    i = j;
  }
  // Skipped when a run already ended at the last token, so the final cut is never repeated.
  if (cuts.back() != tokens.size()) cuts.push_back(tokens.size());
  return cuts;
}

// The split point of [begin, end), leaving at least `smallest` tokens on each side, that makes the two halves
// cheapest: a coarse scan, then narrowing around the best point found.
std::size_t BestSplit(const RangeCounter& counter, std::size_t begin, std::size_t end, std::size_t smallest,
                      std::uint64_t& bestBits) {
  // Each pass probes about 16 points, then narrows to one step either side of the best. The last
  // pass, with step 1, tries every point left. For begin 0, end 10000 and smallest 100, the first
  // pass steps 612 from 100 to 9900. Needs end - begin >= 2 × smallest, which SplitRecursively
  // ensures. bestBits carries over passes, so the result only improves.
  constexpr std::size_t kProbes = 16;
  std::size_t low = begin + smallest;
  std::size_t high = end - smallest;
  std::size_t best = low;
  bestBits = UINT64_MAX;
  while (true) {
    const std::size_t step = std::max<std::size_t>(1, (high - low) / kProbes);
    for (std::size_t at = low; at <= high; at += step) {
      const std::uint64_t bits = counter.Bits(begin, at) + counter.Bits(at, end);
      if (bits < bestBits) {
        bestBits = bits;
        best = at;
      }
    }
    if (step == 1) break;
    // The window never reaches below the current low, which keeps at least `smallest` tokens on
    // the left.
    low = best > low + step ? best - step : low;
    high = std::min(high, best + step);
  }
  return best;
}

// Splits only when the two halves cost strictly less than wholeBits. It recurses left, then pushes
// `at`, then recurses right, so the cuts come out sorted. A range shorter than 2 × smallest stays
// whole.
void SplitRecursively(const RangeCounter& counter, std::size_t begin, std::size_t end, std::uint64_t wholeBits,
                      std::size_t smallest, std::vector<std::size_t>& cuts) {
  if (end - begin < 2 * smallest) return;
  std::uint64_t splitBits = 0;
  const std::size_t at = BestSplit(counter, begin, end, smallest, splitBits);
  if (splitBits >= wholeBits) return;
  SplitRecursively(counter, begin, at, counter.Bits(begin, at), smallest, cuts);
  cuts.push_back(at);
  SplitRecursively(counter, at, end, counter.Bits(at, end), smallest, cuts);
}

// Blocks above the count limit are cut into equal parts.
void CapBlockSizes(std::vector<std::size_t>& cuts) {
  // Each block becomes ceil(length / kMaxBlockSymbols) near-equal parts. With a limit of 1000, a
  // 2500-token block gets 3 parts, cut at begin + 833 and begin + 1666.
  std::vector<std::size_t> capped{cuts.front()};
  for (std::size_t k = 1; k < cuts.size(); ++k) {
    const std::size_t begin = cuts[k - 1];
    const std::size_t length = cuts[k] - begin;
    const std::size_t parts = (length + kMaxBlockSymbols - 1) / kMaxBlockSymbols;
    for (std::size_t p = 1; p < parts; ++p) capped.push_back(begin + length * p / parts);
    capped.push_back(cuts[k]);
  }
  cuts = std::move(capped);
}

// Joins neighbours whenever one block costs less than two.
void MergeNeighbours(const RangeCounter& counter, std::vector<std::size_t>& cuts) {
  // Repeats whole passes until none merges. A tie merges. A join that would exceed the limit is
  // skipped, so this never undoes CapBlockSizes.
  bool merged = true;
  while (merged) {
    merged = false;
    for (std::size_t k = 1; k + 1 < cuts.size(); ++k) {
      const std::size_t begin = cuts[k - 1];
      const std::size_t end = cuts[k + 1];
      if (end - begin > kMaxBlockSymbols) continue;
      if (counter.Bits(begin, end) <= counter.Bits(begin, cuts[k]) + counter.Bits(cuts[k], end)) {
        cuts.erase(cuts.begin() + static_cast<std::ptrdiff_t>(k));
        merged = true;
      }
    }
  }
}

}  // namespace

std::vector<std::size_t> SplitBlocks(std::span<const Token> tokens, std::size_t smallest) {
  // No tokens: the single boundary 0, meaning no blocks.
  if (tokens.empty()) return {0};
  const RangeCounter counter(tokens);
  const std::vector<std::size_t> fixed = RunBoundaries(tokens);
  std::vector<std::size_t> cuts{0};
  for (std::size_t k = 1; k < fixed.size(); ++k) {
    // Each stretch between fixed cuts is split on its own; the fixed cuts themselves can only be
    // removed later by MergeNeighbours.
    SplitRecursively(counter, fixed[k - 1], fixed[k], counter.Bits(fixed[k - 1], fixed[k]), smallest, cuts);
    cuts.push_back(fixed[k]);
  }
  // Capping comes before merging, so every block MergeNeighbours weighs already fits the limit.
  CapBlockSizes(cuts);
  MergeNeighbours(counter, cuts);
  return cuts;
}

}  // namespace kalibrex::pack
