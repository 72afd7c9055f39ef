#include "tools/packing/huffman_code.h"

#include <algorithm>
#include <array>
#include <cstddef>

namespace kalibrex::pack {

namespace {

// Plain Huffman lengths by the two-queue method over symbols sorted by weight; returns the longest length.
int HuffmanLengths(std::span<const std::uint32_t> frequencies, std::span<const std::uint16_t> sorted,
                   std::span<std::uint8_t> lengths) {
  const std::size_t n = sorted.size();
  // Nodes 0 .. n-1 are the leaves in sorted order, n .. 2n-2 the merged nodes in the order they were made.
  std::array<std::uint64_t, 2 * kMaxHuffmanSymbols> weight;
  std::array<std::uint16_t, 2 * kMaxHuffmanSymbols> parent;
  std::array<std::uint8_t, 2 * kMaxHuffmanSymbols> depth;
  for (std::size_t i = 0; i < n; ++i) weight[i] = frequencies[sorted[i]];
  std::size_t nextLeaf = 0;
  std::size_t nextMerged = n;
  auto takeLightest = [&](std::size_t made) {
    if (nextLeaf < n && (nextMerged >= made || weight[nextLeaf] <= weight[nextMerged])) return nextLeaf++;
    return nextMerged++;
  };
  for (std::size_t made = n; made < 2 * n - 1; ++made) {
    const std::size_t a = takeLightest(made);
    const std::size_t b = takeLightest(made);
    weight[made] = weight[a] + weight[b];
    parent[a] = static_cast<std::uint16_t>(made);
    parent[b] = static_cast<std::uint16_t>(made);
  }
  int longest = 0;
  depth[2 * n - 2] = 0;
  for (std::size_t node = 2 * n - 2; node-- > 0;) {
    // Weights totalling under 2^41 make a tree at most about 60 deep, so a byte holds every depth.
    depth[node] = static_cast<std::uint8_t>(depth[parent[node]] + 1);
    if (node < n) {
      lengths[sorted[node]] = depth[node];
      longest = std::max<int>(longest, depth[node]);
    }
  }
  return longest;
}

// Package-merge: optimal lengths under the limit. Each level is the sorted merge of the leaves with the pairs
// ("packages") of the level below; only weights and whether an item is a leaf are kept, because the leaves an
// item count selects are always the lightest ones.
void PackageMergeLengths(std::span<const std::uint32_t> frequencies, std::span<const std::uint16_t> sorted,
                         int maxLength, std::span<std::uint8_t> lengths) {
  struct Item {
    std::uint64_t weight;
    bool leaf;
  };
  const std::size_t n = sorted.size();
  const auto levels = static_cast<std::size_t>(maxLength);
  std::vector<std::vector<Item>> level(levels);
  for (std::size_t i = 0; i < n; ++i) level[levels - 1].push_back({frequencies[sorted[i]], true});
  for (std::size_t l = levels - 1; l-- > 0;) {
    const std::vector<Item>& below = level[l + 1];
    std::vector<Item>& merged = level[l];
    const std::size_t pairs = below.size() / 2;
    merged.reserve(n + pairs);
    std::size_t leaf = 0;
    std::size_t pair = 0;
    while (leaf < n || pair < pairs) {
      const std::uint64_t pairWeight = pair < pairs ? below[2 * pair].weight + below[2 * pair + 1].weight : 0;
      if (pair >= pairs || (leaf < n && frequencies[sorted[leaf]] <= pairWeight)) {
        merged.push_back({frequencies[sorted[leaf]], true});
        ++leaf;
      } else {
        merged.push_back({pairWeight, false});
        ++pair;
      }
    }
  }
  // The 2n - 2 lightest items of the top level, followed down through their packages, give each leaf one bit
  // of length per level it is taken at.
  for (std::size_t i = 0; i < n; ++i) lengths[sorted[i]] = 0;
  std::size_t take = 2 * n - 2;
  for (std::size_t l = 0; l < levels && take > 0; ++l) {
    std::size_t leaves = 0;
    for (std::size_t i = 0; i < take; ++i) leaves += level[l][i].leaf ? 1 : 0;
    for (std::size_t i = 0; i < leaves; ++i) ++lengths[sorted[i]];
    take = 2 * (take - leaves);
  }
}

}  // namespace

void LimitedCodeLengths(std::span<const std::uint32_t> frequencies, int maxLength, std::span<std::uint8_t> lengths) {
  std::array<std::uint16_t, kMaxHuffmanSymbols> usedSymbols;
  std::size_t n = 0;
  for (std::size_t s = 0; s < frequencies.size() && s < kMaxHuffmanSymbols; ++s) {
    lengths[s] = 0;
    if (frequencies[s] != 0) usedSymbols[n++] = static_cast<std::uint16_t>(s);
  }
  if (n == 0) return;
  if (n == 1) {
    lengths[usedSymbols[0]] = 1;
    return;
  }
  const std::span<std::uint16_t> used(usedSymbols.data(), n);
  std::sort(used.begin(), used.end(), [&](std::uint16_t a, std::uint16_t b) {
    return frequencies[a] != frequencies[b] ? frequencies[a] < frequencies[b] : a < b;
  });
  // Plain Huffman is optimal whenever it fits the limit, which is nearly always; package-merge is the slow path.
  if (HuffmanLengths(frequencies, used, lengths) > maxLength)
    PackageMergeLengths(frequencies, used, maxLength, lengths);
}

std::vector<std::uint8_t> LimitedCodeLengths(std::span<const std::uint32_t> frequencies, int maxLength) {
  std::vector<std::uint8_t> lengths(frequencies.size(), 0);
  LimitedCodeLengths(frequencies, maxLength, lengths);
  return lengths;
}

std::vector<std::uint16_t> CanonicalCodes(std::span<const std::uint8_t> lengths) {
  std::array<std::uint32_t, 33> count{};
  for (std::uint8_t len : lengths) ++count[len];
  count[0] = 0;
  std::array<std::uint32_t, 33> next{};
  std::uint32_t code = 0;
  for (std::size_t bits = 1; bits < next.size(); ++bits) {
    code = (code + count[bits - 1]) << 1;
    next[bits] = code;
  }
  std::vector<std::uint16_t> codes(lengths.size(), 0);
  for (std::size_t s = 0; s < lengths.size(); ++s) {
    if (lengths[s] != 0) codes[s] = static_cast<std::uint16_t>(next[lengths[s]]++);
  }
  return codes;
}

}  // namespace kalibrex::pack
