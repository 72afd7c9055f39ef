#include "package/lh4_tables.h"

#include <algorithm>
#include <cstdio>
#include <iterator>

namespace kalibrex::lh4 {
namespace {

// Canonical codes, handed out in order of length and, within a length, of symbol number, are laid out by a
// walk over the code tree: each visit covers one slot of the tree at the current depth and either takes the
// next symbol of that length or splits the slot into two. Slots at the table's width and above fill table
// entries; slots below it become tree nodes.
struct TableBuilder {
  Tables& tables;
  unsigned count;
  const std::uint8_t* lengths;
  std::uint16_t* table;
  unsigned tableSize;
  unsigned maxDepth;
  int lastSymbol = -1;
  unsigned currentLength = 1;
  unsigned depth = 1;
  unsigned position = 0;
  unsigned step;
  unsigned nextNode;
  bool failed = false;

  TableBuilder(Tables& t, unsigned n, const std::uint8_t* lens, unsigned tableBits, std::uint16_t* tab)
      : tables(t),
        count(n),
        lengths(lens),
        table(tab),
        tableSize(1u << tableBits),
        maxDepth(tableBits + 1),
        step(1u << (tableBits - 1)),
        nextNode(n) {}

  unsigned Fail(int report) {
    std::printf("\nBad table (%d)\n", report);
    failed = true;
    return 0;
  }

  // The value returned by a visit that neither takes a symbol nor makes a node is never used.
  unsigned Visit() {
    if (currentLength == depth) {
      for (unsigned s = static_cast<unsigned>(lastSymbol + 1); s < count; ++s) {
        if (lengths[s] != currentLength) continue;
        lastSymbol = static_cast<int>(s);
        // The walk tiles the table exactly, so reports 1 and 4 guard against that ever changing; neither writes.
        if (position + step > tableSize) return Fail(1);
        std::fill(table + position, table + position + step, static_cast<std::uint16_t>(s));
        position += step;
        return s;
      }
      lastSymbol = -1;
      ++currentLength;
      step /= 2;
    }
    ++depth;
    unsigned node = 0;
    if (depth < maxDepth) {
      Visit();
      if (failed) return 0;
      Visit();
      if (failed) return 0;
    } else if (depth > kMaxCodeLength) {
      // Only an incomplete code gets here; its empty slots would stay undefined.
      return Fail(2);
    } else {
      node = nextNode++;
      // Stop before a node number runs past the tree arrays (and into the other codes' nodes).
      if (node >= 2 * count - 1) return Fail(3);
      const unsigned left = Visit();
      if (failed) return 0;
      tables.TreeLeft[node] = static_cast<std::uint16_t>(left);
      const unsigned right = Visit();
      if (failed) return 0;
      tables.TreeRight[node] = static_cast<std::uint16_t>(right);
      if (position >= tableSize) return Fail(4);
      if (depth == maxDepth) table[position++] = static_cast<std::uint16_t>(node);
    }
    --depth;
    return node;
  }
};

}  // namespace

bool BuildDecodeTable(Tables& tables, unsigned count, const std::uint8_t* lengths, unsigned tableBits,
                      std::uint16_t* table, std::uint16_t& nodeEnd) {
  // Until the build is done, no node counts as written: a stopped build leaves nothing a walk may enter.
  nodeEnd = static_cast<std::uint16_t>(count);
  TableBuilder builder(tables, count, lengths, tableBits, table);
  builder.Visit();
  if (!builder.failed) builder.Visit();
  if (builder.failed) return false;
  nodeEnd = static_cast<std::uint16_t>(builder.nextNode);
  if (builder.position != builder.tableSize) std::printf("\nBad table (5)\n");
  return true;
}

bool ReadAuxLengths(BitReader& reader, Tables& tables, unsigned count, unsigned width, int special) {
  const unsigned m = ReadBits(reader, width);
  if (m == 0) {
    const unsigned v = ReadBits(reader, width);
    // A single symbol at or above the count would be taken for a tree node that this code never built.
    if (v >= count) return false;
    std::fill(tables.AuxLengths, tables.AuxLengths + count, std::uint8_t{0});
    std::fill(std::begin(tables.AuxTable), std::end(tables.AuxTable), static_cast<std::uint16_t>(v));
    tables.AuxNodeEnd = static_cast<std::uint16_t>(count);
    return true;
  }
  // The 5- and 4-bit counts reach 31 and 15; AuxLengths has room for the code's own symbols only.
  if (m > count) return false;
  unsigned i = 0;
  while (i < m) {
    unsigned length = BitBuffer(reader) >> 13;
    if (length == 7) {
      for (unsigned mask = 1u << 12; (BitBuffer(reader) & mask) != 0; mask >>= 1) ++length;
    }
    FillBits(reader, length < 7 ? 3 : length - 3);
    tables.AuxLengths[i++] = static_cast<std::uint8_t>(length);
    if (static_cast<int>(i) == special) {
      const unsigned zeros = ReadBits(reader, 2);
      // Cannot pass the end with the run after index 3 of a 19-symbol code; checked so that no caller can.
      if (i + zeros > count) return false;
      std::fill(tables.AuxLengths + i, tables.AuxLengths + i + zeros, std::uint8_t{0});
      i += zeros;
    }
  }
  std::fill(tables.AuxLengths + i, tables.AuxLengths + count, std::uint8_t{0});
  return BuildDecodeTable(tables, count, tables.AuxLengths, kAuxTableBits, tables.AuxTable, tables.AuxNodeEnd);
}

namespace {

void FillSymbolTableLengths(Tables& tables) {
  for (unsigned i = 0; i < (1u << kSymbolTableBits); ++i) {
    const unsigned j = tables.SymbolTable[i];
    tables.SymbolTableLengths[i] = j < kSymbolCount ? tables.SymbolLengths[j] : 0;
  }
}

bool ReadSymbolCode(BitReader& reader, Tables& tables) {
  const unsigned m = ReadBits(reader, 9);
  if (m == 0) {
    const unsigned v = ReadBits(reader, 9);
    // 510 and 511 fit in the 9-bit field but are no symbols.
    if (v >= kSymbolCount) return false;
    std::fill(std::begin(tables.SymbolLengths), std::end(tables.SymbolLengths), std::uint8_t{0});
    std::fill(std::begin(tables.SymbolTable), std::end(tables.SymbolTable), static_cast<std::uint16_t>(v));
    tables.SymbolNodeEnd = static_cast<std::uint16_t>(kSymbolCount);
    return true;
  }
  // 511 fits in the 9-bit count; SymbolLengths holds 510.
  if (m > kSymbolCount) return false;
  unsigned i = 0;
  while (i < m) {
    unsigned c = tables.AuxTable[BitBuffer(reader) >> 8];
    if (!WalkTree(tables, c, kCodeLengthCount, tables.AuxNodeEnd, reader.bits << 8)) return false;
    FillBits(reader, tables.AuxLengths[c]);
    if (c > 2) {
      tables.SymbolLengths[i++] = static_cast<std::uint8_t>(c - 2);
      continue;
    }
    unsigned zeros = 1;
    if (c == 1) zeros = ReadBits(reader, 4) + 3;
    if (c == 2) zeros = ReadBits(reader, 9) + 20;
    // A run of up to 531 zeros can pass the 510 lengths there are.
    if (i + zeros > kSymbolCount) return false;
    std::fill(tables.SymbolLengths + i, tables.SymbolLengths + i + zeros, std::uint8_t{0});
    i += zeros;
  }
  std::fill(tables.SymbolLengths + i, tables.SymbolLengths + kSymbolCount, std::uint8_t{0});
  return BuildDecodeTable(tables, kSymbolCount, tables.SymbolLengths, kSymbolTableBits, tables.SymbolTable,
                          tables.SymbolNodeEnd);
}

}  // namespace

bool ReadSymbolLengths(BitReader& reader, Tables& tables) {
  if (!ReadSymbolCode(reader, tables)) return false;
  FillSymbolTableLengths(tables);
  return true;
}

}  // namespace kalibrex::lh4
