// The Huffman codes of an -lh4- block: their lengths as the block header sends them, and the lookup tables and
// trees they are decoded through.
#pragma once

#include <cstdint>

#include "package/lh4_bit_reader.h"

namespace kalibrex::lh4 {

inline constexpr unsigned kSymbolCount = 510;     // literals 0-255, match lengths 3-256 as 256-509
inline constexpr unsigned kCodeLengthCount = 19;  // the code the symbol lengths are sent in
inline constexpr unsigned kDistanceCount = 13;    // distance classes
inline constexpr unsigned kSymbolTableBits = 12;
inline constexpr unsigned kAuxTableBits = 8;
inline constexpr unsigned kMaxCodeLength = 16;
// Node numbers start at the code's symbol count; the literal/length code needs at most 509 of them.
inline constexpr unsigned kTreeSize = 2 * kSymbolCount - 1;

struct Tables {
  std::uint8_t SymbolLengths[kSymbolCount];
  std::uint16_t SymbolTable[1u << kSymbolTableBits];
  // For each SymbolTable entry that is a symbol, that symbol's code length (0 for tree nodes): looked up with the
  // entry rather than after it, which takes one dependent load off every symbol the hot loop decodes.
  std::uint8_t SymbolTableLengths[1u << kSymbolTableBits];
  std::uint8_t AuxLengths[kCodeLengthCount];  // the code-length code's, then the distance code's
  std::uint16_t AuxTable[1u << kAuxTableBits];
  std::uint16_t TreeLeft[kTreeSize];
  std::uint16_t TreeRight[kTreeSize];
  // One past the last tree node the latest build of each code wrote. Nodes below these and at or above the
  // code's symbol count belong to the code now in the table; a walk never enters any other node, because such a
  // node was left by an earlier block (or never written) and its children could lead anywhere, even in a circle.
  std::uint16_t SymbolNodeEnd;
  std::uint16_t AuxNodeEnd;
};

// Builds `table` (2^tableBits entries) and the tree nodes below it for symbols 0 .. count - 1. Writes the
// "Bad table (n)" report to standard output when the lengths do not form a usable code. False after reports 1 to 4,
// where the code cannot be used and the block must not be decoded; report 5 leaves the table as it is and returns
// true.
bool BuildDecodeTable(Tables& tables, unsigned count, const std::uint8_t* lengths, unsigned tableBits,
                      std::uint16_t* table, std::uint16_t& nodeEnd);

// Reads an auxiliary code (the code-length code: count 19, width 5, zero run after index 3; the distance code:
// count 13, width 4, special -1 for no run) into AuxLengths and AuxTable. False when the block cannot be decoded.
bool ReadAuxLengths(BitReader& reader, Tables& tables, unsigned count, unsigned width, int special);

// Reads the literal/length code, sent through the code-length code now in AuxTable, into SymbolLengths and
// SymbolTable. False when the block cannot be decoded.
bool ReadSymbolLengths(BitReader& reader, Tables& tables);

// Follows tree nodes from `symbol` with the bits at the top of `bits` (1 = right) until it is below `count`.
// False when it meets a node the code's latest build did not write. Within one build a node's children are
// symbols or later nodes, so the walk ends.
inline bool WalkTree(const Tables& tables, unsigned& symbol, unsigned count, unsigned nodeEnd, std::uint64_t bits) {
  while (symbol >= count) {
    if (symbol >= nodeEnd) return false;
    symbol = (bits >> 63) ? tables.TreeRight[symbol] : tables.TreeLeft[symbol];
    bits <<= 1;
  }
  return true;
}

}  // namespace kalibrex::lh4
