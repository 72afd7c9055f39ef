// Hash-chain search for earlier occurrences within the 4096-byte window.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "tools/packing/lh4_format.h"

namespace kalibrex::pack {

struct MatchCandidate {
  std::uint16_t length = 0;
  std::uint16_t distance = 0;
};

// Candidates at one position: increasing lengths, each with the nearest distance that reaches it.
using MatchList = std::array<MatchCandidate, kMaxMatch>;

class MatchFinder {
 public:
  // maxChain bounds the candidates examined per position; it trades time for ratio.
  MatchFinder(std::span<const std::uint8_t> data, int maxChain);

  // Positions must be visited in increasing order, each once, through either call.
  std::size_t FindAndInsert(std::size_t pos, MatchList& out);
  void Insert(std::size_t pos);

 private:
  static constexpr int kHashBits = 15;
  std::uint32_t Hash(std::size_t pos) const;

  std::span<const std::uint8_t> data_;
  std::vector<std::int64_t> head_;
  std::vector<std::int64_t> previous_;  // by position modulo the window: older entries are out of reach anyway
  int maxChain_;
};

}  // namespace kalibrex::pack
