/*
 * Turns a byte buffer into a bit stream of LZ77 tokens coded with Huffman tables built per block.
 * Tokenize makes one greedy pass with hash chains and produces literal and match tokens. EncodeLh4
 * cuts the token list into blocks of up to kBlockTokens, and PutBlock writes each block's token
 * count, its code-length tables and then the coded tokens. All blocks go through one shared Bits
 * writer, so a block may start mid-byte. CodeLengths caps every code at kMaxLength bits, Codes
 * turns lengths into canonical codes, and UsedCount lets the table writers drop trailing unused
 * symbols.
 */
#include "lh4_encoder.h"

#include <algorithm>
#include <bit>
#include <queue>

namespace kalibrex::bench {
namespace {

// Tokenize accepts a candidate only if it lies at most 4096 bytes back. The stored distance (minus
// one) therefore reaches at most 4095, and its bit_width class runs 0..12, which fills
// distanceFreq's 13 slots.
constexpr std::size_t kWindow = 4096;
constexpr std::size_t kMinMatch = 3;
// A 256-byte match becomes symbol 509, the top of PutBlock's 510-entry symbol alphabet.
constexpr std::size_t kMaxMatch = 256;
// Each block's token count is written in 16 bits, and 32768 fits.
constexpr std::size_t kBlockTokens = 32768;
constexpr unsigned kMaxLength = 16;

struct Token {
  std::uint16_t symbol;    // 0-255 literal, 256-509 match of symbol - 253 bytes
  std::uint16_t distance;  // d: copy from d + 1 bytes back
};

class Bits {
 public:
  // Writes the low `width` bits of value, highest first, and fills each byte from its top bit. A
  // width of 0 writes nothing, which is how tokens of a single-symbol code cost no bits.
  void Put(unsigned width, std::uint32_t value) {
    for (unsigned i = width; i-- > 0;) {
      pending_ = static_cast<std::uint8_t>((pending_ << 1) | ((value >> i) & 1u));
      if (++used_ == 8) {
        out_.push_back(pending_);
        used_ = 0;
      }
    }
  }
  std::vector<std::uint8_t> Finish() {
    // Pads the last partial byte with zero bits; nothing may be Put afterwards because out_ has
    // been moved from.
    if (used_ != 0) Put(8 - used_, 0);
    return std::move(out_);
  }

 private:
  std::vector<std::uint8_t> out_;
  std::uint8_t pending_ = 0;
  unsigned used_ = 0;
};

std::vector<Token> Tokenize(const std::uint8_t* data, std::size_t size) {
  constexpr unsigned kHashBits = 15;
  constexpr int kChain = 64;
  // head holds the newest position for each hash (-1 when there is none). previous links each
  // inserted position to the older one with the same hash, so a chain runs from newest to oldest.
  std::vector<std::int32_t> head(1u << kHashBits, -1);
  std::vector<std::int32_t> previous(size, -1);
  auto hash = [&](std::size_t i) {
    return ((data[i] << 10) ^ (data[i + 1] << 5) ^ data[i + 2]) & ((1u << kHashBits) - 1);
  };
  auto insert = [&](std::size_t i) {
    // hash reads three bytes, so the last two positions of the input are never inserted.
    if (i + kMinMatch > size) return;
    const unsigned h = hash(i);
    previous[i] = head[h];
    head[h] = static_cast<std::int32_t>(i);
  };
  std::vector<Token> tokens;
  std::size_t i = 0;
  while (i < size) {
    std::size_t bestLength = 0, bestDistance = 0;
    if (i + kMinMatch <= size) {
      const std::size_t limit = std::min(kMaxMatch, size - i);
      int chain = kChain;
      // Tries at most kChain candidates and stops at the first one outside the window. Hash
      // collisions are not filtered out; they only give a short n.
      for (std::int32_t c = head[hash(i)]; c >= 0 && i - c <= kWindow && chain-- > 0; c = previous[c]) {
        std::size_t n = 0;
        while (n < limit && data[c + n] == data[i + n]) ++n;
        // The strict comparison keeps the nearest candidate when several match equally far.
        if (n > bestLength) {
          bestLength = n;
          bestDistance = i - c;
          // A match that reaches limit cannot be beaten, so the chain walk ends early.
          if (n == limit) break;
        }
      }
    }
    // Example: a 10-byte match 6 bytes back becomes symbol 263 with distance field 5.
    if (bestLength >= kMinMatch) {
      tokens.push_back({static_cast<std::uint16_t>(bestLength + 253), static_cast<std::uint16_t>(bestDistance - 1)});
      // Every covered position goes into the chains, so later matches can start inside this one.
      for (std::size_t k = 0; k < bestLength; ++k) insert(i + k);
      i += bestLength;
    } else {
      tokens.push_back({data[i], 0});
      insert(i);
      ++i;
    }
  }
  return tokens;
}

// Huffman lengths no longer than kMaxLength; frequencies are flattened until the tree is shallow enough.
std::vector<unsigned> CodeLengths(std::vector<std::uint64_t> freq) {
  const std::size_t n = freq.size();
  while (true) {
    // Leaves are indices 0..n-1; the merged nodes take n, n+1, … up to at most 2n-2.
    std::vector<int> parent(2 * n, -1);
    using Item = std::pair<std::uint64_t, int>;
    std::priority_queue<Item, std::vector<Item>, std::greater<>> heap;
    for (std::size_t s = 0; s < n; ++s)
      if (freq[s] != 0) heap.push({freq[s], static_cast<int>(s)});
    std::vector<unsigned> lengths(n, 0);
    // With zero or one used symbol, every length stays 0.
    if (heap.size() < 2) return lengths;
    int next = static_cast<int>(n);
    while (heap.size() > 1) {
      const Item a = heap.top();
      heap.pop();
      const Item b = heap.top();
      heap.pop();
      parent[a.second] = parent[b.second] = next;
      heap.push({a.first + b.first, next++});
    }
    unsigned longest = 0;
    for (std::size_t s = 0; s < n; ++s) {
      if (freq[s] == 0) continue;
      // A symbol's length is the number of parent hops from its leaf to the root.
      for (int p = parent[s]; p != -1; p = parent[p]) ++lengths[s];
      longest = std::max(longest, lengths[s]);
    }
    if (longest <= kMaxLength) return lengths;
    // Halving with rounding up keeps every nonzero count at least 1, so the same symbols stay in
    // use while the counts even out. The tree is rebuilt until no code is longer than 16 bits.
    for (auto& f : freq)
      if (f != 0) f = (f + 1) / 2;
  }
}

// Canonical codes in the order the decoder's tables hand them out.
std::vector<std::uint32_t> Codes(const std::vector<unsigned>& lengths) {
  std::vector<std::uint32_t> codes(lengths.size(), 0);
  std::uint32_t next = 0;
  // Codes are handed out in symbol order within each length, and next is doubled between lengths.
  // Example: lengths {2,1,2} give symbol 1 the code 0, then symbol 0 the code 10 and symbol 2 the
  // code 11.
  for (unsigned length = 1; length <= kMaxLength; ++length) {
    for (std::size_t s = 0; s < lengths.size(); ++s)
      if (lengths[s] == length) codes[s] = next++;
    next <<= 1;
  }
  return codes;
}

// Returns one past the last nonzero length, or 0 if all are zero.
std::size_t UsedCount(const std::vector<unsigned>& lengths) {
  std::size_t m = lengths.size();
  while (m > 0 && lengths[m - 1] == 0) --m;
  return m;
}

int OnlySymbol(const std::vector<std::uint64_t>& freq) {
  int only = -1;
  for (std::size_t s = 0; s < freq.size(); ++s) {
    if (freq[s] == 0) continue;
    if (only >= 0) return -1;
    only = static_cast<int>(s);
  }
  // An all-zero table counts as the single symbol 0, so a block with no matches still writes a
  // one-symbol distance table.
  return only < 0 ? 0 : only;
}

void PutAuxLength(Bits& out, unsigned length) {
  // Lengths 0..6 take 3 bits. Longer ones write 7 and then (length − 7) ones and a zero; for
  // example, 9 gives 111, 1, 1, 0.
  if (length < 7) return out.Put(3, length);
  out.Put(3, 7);
  for (unsigned i = 7; i < length; ++i) out.Put(1, 1);
  out.Put(1, 0);
}

// The auxiliary code lengths; `special` is where the 2-bit zero run goes (the code-length code's index 3).
void PutAuxLengths(Bits& out, const std::vector<unsigned>& lengths, unsigned width, std::size_t special) {
  const std::size_t m = UsedCount(lengths);
  out.Put(width, static_cast<std::uint32_t>(m));
  std::size_t i = 0;
  while (i < m) {
    PutAuxLength(out, lengths[i++]);
    // The test runs after the increment, so with special 3 the run field follows the third length.
    // With special 0 it never matches. At most 3 zeros are folded into the run; any further zeros
    // are written as ordinary lengths of 0.
    if (i == special) {
      unsigned zeros = 0;
      while (zeros < 3 && i + zeros < m && lengths[i + zeros] == 0) ++zeros;
      out.Put(2, zeros);
      i += zeros;
    }
  }
}

struct LengthItem {
  unsigned c;      // code-length symbol
  unsigned extra;  // run count field, for c = 1 and 2
};

std::vector<LengthItem> SymbolLengthItems(const std::vector<unsigned>& lengths) {
  std::vector<LengthItem> items;
  const std::size_t m = UsedCount(lengths);
  for (std::size_t i = 0; i < m;) {
    if (lengths[i] != 0) {
      // Lengths 1..16 become items 3..18, so items fit the 19 slots of itemFreq.
      items.push_back({lengths[i++] + 2, 0});
      continue;
    }
    std::size_t run = 0;
    while (i + run < m && lengths[i + run] == 0) ++run;
    i += run;
    // Examples: 2 zeros give two 0 items; 10 zeros give item 1 with extra 7; 19 zeros give a 0
    // item plus item 1 with 15, since the 4-bit field covers runs of 3..18; 25 zeros give item 2
    // with extra 5.
    if (run <= 2) {
      for (std::size_t k = 0; k < run; ++k) items.push_back({0, 0});
    } else if (run <= 18) {
      items.push_back({1, static_cast<unsigned>(run - 3)});
    } else if (run == 19) {
      items.push_back({0, 0});
      items.push_back({1, 15});
    } else {
      items.push_back({2, static_cast<unsigned>(run - 20)});
    }
  }
  return items;
}

void PutBlock(Bits& out, const Token* tokens, std::size_t count) {
  // The arrays hold 510 literal/length symbols and 13 distance classes.
  std::vector<std::uint64_t> symbolFreq(510, 0), distanceFreq(13, 0);
  for (std::size_t t = 0; t < count; ++t) {
    ++symbolFreq[tokens[t].symbol];
    if (tokens[t].symbol >= 256) ++distanceFreq[std::bit_width(tokens[t].distance)];
  }
  out.Put(16, static_cast<std::uint32_t>(count));

  const std::vector<unsigned> symbolLengths = CodeLengths(symbolFreq);
  const int onlySymbol = OnlySymbol(symbolFreq);
  if (onlySymbol >= 0) {
    // A single used symbol writes zero counts and then the symbol in 9 bits; its length stays 0,
    // so its tokens take no bits.
    out.Put(5, 0), out.Put(5, 0), out.Put(9, 0), out.Put(9, static_cast<std::uint32_t>(onlySymbol));
  } else {
    const auto items = SymbolLengthItems(symbolLengths);
    std::vector<std::uint64_t> itemFreq(19, 0);
    for (const auto& item : items) ++itemFreq[item.c];
    const std::vector<unsigned> itemLengths = CodeLengths(itemFreq);
    const int onlyItem = OnlySymbol(itemFreq);
    if (onlyItem >= 0) {
      out.Put(5, 0), out.Put(5, static_cast<std::uint32_t>(onlyItem));
    } else {
      PutAuxLengths(out, itemLengths, 5, 3);
    }
    const auto itemCodes = Codes(itemLengths);
    // The 9-bit count tells how many symbol lengths the items cover, after trailing zeros are
    // dropped.
    out.Put(9, static_cast<std::uint32_t>(UsedCount(symbolLengths)));
    for (const auto& item : items) {
      out.Put(itemLengths[item.c], itemCodes[item.c]);
      if (item.c == 1) out.Put(4, item.extra);
      if (item.c == 2) out.Put(9, item.extra);
    }
  }

  const std::vector<unsigned> distanceLengths = CodeLengths(distanceFreq);
  const int onlyDistance = OnlySymbol(distanceFreq);
  if (onlyDistance >= 0) {
    out.Put(4, 0), out.Put(4, static_cast<std::uint32_t>(onlyDistance));
  } else {
    PutAuxLengths(out, distanceLengths, 4, 0);
  }

  const auto symbolCodes = Codes(symbolLengths);
  const auto distanceCodes = Codes(distanceLengths);
  for (std::size_t t = 0; t < count; ++t) {
    const Token& token = tokens[t];
    out.Put(symbolLengths[token.symbol], symbolCodes[token.symbol]);
    if (token.symbol < 256) continue;
    // Example: d = 5 has class 3 and is written as the class code plus 2 extra bits holding 5 − 4
    // = 1. Classes 0 and 1 (d = 0 and d = 1) carry no extra bits.
    const unsigned cls = static_cast<unsigned>(std::bit_width(token.distance));
    out.Put(distanceLengths[cls], distanceCodes[cls]);
    if (cls > 1) out.Put(cls - 1, token.distance - (1u << (cls - 1)));
  }
}

}  // namespace

// An empty input gives no tokens and no blocks, so the result is empty.
std::vector<std::uint8_t> EncodeLh4(const std::uint8_t* data, std::size_t size) {
  const std::vector<Token> tokens = Tokenize(data, size);
  Bits out;
  for (std::size_t first = 0; first < tokens.size(); first += kBlockTokens)
    PutBlock(out, tokens.data() + first, std::min(kBlockTokens, tokens.size() - first));
  return out.Finish();
}

}  // namespace kalibrex::bench
