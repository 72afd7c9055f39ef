// One -lh4- block: the codes chosen for a run of tokens, their exact cost in bits, and their bit output.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "tools/packing/bit_writer.h"
#include "tools/packing/lh4_format.h"

namespace kalibrex::pack {

struct BlockHistogram {
  std::array<std::uint32_t, kSymbolCount> symbols{};
  std::array<std::uint32_t, kDistanceClassCount> distances{};
  std::uint32_t tokens = 0;

  void Add(const Token& t);
  void AddAll(std::span<const Token> tokens);
  void Subtract(const BlockHistogram& other);
};

// How the literal/length code lengths are sent: one code-length symbol (0-18) and its extra bits.
struct LengthItem {
  std::uint8_t code = 0;
  std::uint16_t extra = 0;
};

// An auxiliary code (code-length code or distance code) as it is sent.
struct AuxCode {
  std::array<std::uint8_t, kCodeLengthSymbolCount> lengths{};  // the first `count` entries are used
  std::size_t count = 0;
  int single = -1;  // the symbol of a single-symbol code (m = 0 form), else -1
};

// Fixed-size throughout: the block splitter plans blocks by the hundred thousand.
struct BlockPlan {
  std::uint32_t tokens = 0;
  AuxCode codeLengthCode;
  std::array<std::uint8_t, kSymbolCount> symbolLengths{};
  int singleSymbol = -1;
  std::array<LengthItem, kSymbolCount> lengthItems{};
  std::size_t lengthItemCount = 0;
  AuxCode distanceCode;
  std::uint64_t bits = 0;  // header and payload of the whole block
};

// Chooses the block's codes from its histogram (1 to kMaxBlockSymbols tokens) and counts its bits exactly.
BlockPlan PlanBlock(const BlockHistogram& histogram);

// Writes a block planned from exactly these tokens.
void WriteBlock(BitWriter& out, const BlockPlan& plan, std::span<const Token> tokens);

}  // namespace kalibrex::pack
