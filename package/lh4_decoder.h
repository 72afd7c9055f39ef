// The -lh4- symbol decoder: block headers, literal/length symbols and distances. One decoder per process.
#pragma once

#include <cstdint>

#include "package/lh4_bit_reader.h"
#include "package/lh4_tables.h"

namespace kalibrex::lh4 {

struct DecoderState {
  BitReader reader;
  // Symbols left in the current block. A decode that ends inside a block leaves it nonzero, and the next decode
  // goes on with that block's count and tables.
  std::uint16_t BlockCount = 0;
  Tables tables;
};

// The process's decoder.
DecoderState& Decoder();
// Back to the start values: no block, empty tables.
void ResetDecoder();

// Reads a block header: the symbol count, the code-length code, the literal/length code, the distance code.
// False when the header does not describe codes that can be decoded; BlockCount is then 0, so that no later
// decode goes on with a half-built block.
bool StartBlock(DecoderState& decoder);

// Marks a symbol that cannot be decoded: the table led to a tree node the current code does not have.
inline constexpr unsigned kBadSymbol = 0xFFFF;

// The next literal/length symbol, or kBadSymbol. Needs 16 bits in the reader.
inline unsigned DecodeSymbol(BitReader& reader, const Tables& tables) {
  const auto entry = static_cast<unsigned>(reader.bits >> (64 - kSymbolTableBits));
  unsigned j = tables.SymbolTable[entry];
  if (j < kSymbolCount) {
    Skip(reader, tables.SymbolTableLengths[entry]);
    return j;
  }
  Skip(reader, kSymbolTableBits);
  if (!WalkTree(tables, j, kSymbolCount, tables.SymbolNodeEnd, reader.bits)) return kBadSymbol;
  // A leaf below the table is exactly as deep as its length, so this takes the bits the walk used.
  Skip(reader, tables.SymbolLengths[j] - kSymbolTableBits);
  return j;
}

// The next match distance (0 .. 4095, d meaning d + 1 bytes back), or kBadSymbol. Takes at most 31 bits.
inline unsigned DecodeDistance(BitReader& reader, const Tables& tables) {
  unsigned j = tables.AuxTable[reader.bits >> (64 - kAuxTableBits)];
  if (j < kDistanceCount) {
    Skip(reader, tables.AuxLengths[j]);
  } else {
    Skip(reader, kAuxTableBits);
    if (!WalkTree(tables, j, kDistanceCount, tables.AuxNodeEnd, reader.bits)) return kBadSymbol;
    Skip(reader, tables.AuxLengths[j] - kAuxTableBits);
  }
  if (j == 0) return 0;
  const unsigned extra = j - 1;
  const unsigned distance = (1u << extra) + PeekBits(reader, extra);
  Skip(reader, extra);
  return distance;
}

}  // namespace kalibrex::lh4
