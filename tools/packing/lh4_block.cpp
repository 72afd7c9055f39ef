/*
 * Plans and writes one -lh4- block, with both steps going through the same header layout.
 * BlockHistogram counts symbols, the distance classes of matches, and tokens. PlanBlock turns
 * those counts into length-limited codes and an exact bit total; it runs the header writer against
 * a BitCounter, so the planned size equals the written one. WriteBlock must get a plan made from
 * exactly the tokens it writes. It sends the 16-bit token count, the code-length code, the symbol
 * lengths as run-coded items and the distance code, then each token's symbol code, distance-class
 * code and extra bits.
 */
#include "tools/packing/lh4_block.h"

#include <cstddef>
#include <vector>

#include "tools/packing/huffman_code.h"

namespace kalibrex::pack {

// Every token counts its symbol; only a match also counts the class of its distance.
void BlockHistogram::Add(const Token& t) {
  ++symbols[t.symbol];
  if (IsMatch(t)) ++distances[static_cast<std::size_t>(DistanceClass(t.distance))];
  ++tokens;
}

void BlockHistogram::AddAll(std::span<const Token> all) {
  for (const Token& t : all) Add(t);
}

// Subtracts count by count, so other must hold only tokens that were also added into this
// histogram.
void BlockHistogram::Subtract(const BlockHistogram& other) {
  for (std::size_t s = 0; s < symbols.size(); ++s) symbols[s] -= other.symbols[s];
  for (std::size_t d = 0; d < distances.size(); ++d) distances[d] -= other.distances[d];
  tokens -= other.tokens;
}

namespace {

constexpr int kCodeLengthSpecial = 3;  // the code-length code sends a 2-bit zero run after its third length

// Returns how many frequencies are nonzero and sets lastUsed to the highest such index. With none,
// lastUsed keeps the caller's value.
int UsedCount(std::span<const std::uint32_t> frequencies, int& lastUsed) {
  int used = 0;
  for (std::size_t s = 0; s < frequencies.size(); ++s) {
    if (frequencies[s] != 0) {
      ++used;
      lastUsed = static_cast<int>(s);
    }
  }
  return used;
}

// Trailing zero lengths are not sent. Lengths 3, 0, 5, 0, 0 send 3.
std::size_t SentLengthCount(std::span<const std::uint8_t> lengths) {
  std::size_t m = lengths.size();
  while (m > 0 && lengths[m - 1] == 0) --m;
  return m;
}

// With one used symbol the code takes the single form naming that symbol; with none, the single
// form naming symbol 0.
AuxCode PlanAuxCode(std::span<const std::uint32_t> frequencies) {
  AuxCode code;
  code.count = frequencies.size();
  int last = 0;
  const int used = UsedCount(frequencies, last);
  if (used <= 1) {
    code.single = used == 1 ? last : 0;
    return code;
  }
  LimitedCodeLengths(frequencies, kMaxCodeLength, std::span(code.lengths.data(), code.count));
  return code;
}

std::span<const std::uint8_t> Lengths(const AuxCode& code) { return {code.lengths.data(), code.count}; }

// Sizing and writing share this walk, so a block's planned size is its written size.
template <typename Output>
void WriteAuxCode(Output& out, const AuxCode& code, int width, int special) {
  // Single form: a count of zero in width bits, then the symbol in width bits.
  if (code.single >= 0) {
    out.Put(width, 0);
    out.Put(width, static_cast<std::uint32_t>(code.single));
    return;
  }
  const std::size_t m = SentLengthCount(Lengths(code));
  out.Put(width, static_cast<std::uint32_t>(m));
  std::size_t i = 0;
  while (i < m) {
    const int length = code.lengths[i++];
    // Lengths 0 to 6 take 3 bits; longer ones are unary from 7. Length 9, for example, is 6 bits
    // of value 62, that is 111110.
    if (length < 7) {
      out.Put(3, static_cast<std::uint32_t>(length));
    } else {
      out.Put(length - 3, (std::uint32_t{1} << (length - 3)) - 2);  // 111, then length - 7 ones, then a zero
    }
    // After the special-th length (the third for the code-length code), a 2-bit count of the 0 to
    // 3 zero lengths that follow is sent, and those are skipped. For lengths 4, 2, 3, 0, 0, 5 it
    // sends 2 and goes on with the 5.
    if (special > 0 && i == static_cast<std::size_t>(special)) {
      std::size_t zeros = 0;
      while (zeros < 3 && i + zeros < m && code.lengths[i + zeros] == 0) ++zeros;
      out.Put(2, static_cast<std::uint32_t>(zeros));
      i += zeros;
    }
  }
}

// Counts the bits the same walk would write, without writing them.
std::uint64_t AuxHeaderBits(const AuxCode& code, int width, int special) {
  BitCounter counter;
  WriteAuxCode(counter, code, width, special);
  return counter.BitCount();
}

// Runs of unused symbols are sent as run codes: 0 = one zero, 1 = 3-18 zeros (4 extra bits),
// 2 = 20-531 zeros (9 extra bits); a used length L is sent as L + 2.
void PlanLengthItems(BlockPlan& plan) {
  std::size_t count = 0;
  auto add = [&](int code, std::size_t extra) {
    plan.lengthItems[count++] = {static_cast<std::uint8_t>(code), static_cast<std::uint16_t>(extra)};
  };
  const std::size_t m = SentLengthCount(plan.symbolLengths);
  std::size_t i = 0;
  while (i < m) {
    if (plan.symbolLengths[i] != 0) {
      add(plan.symbolLengths[i++] + 2, 0);
      continue;
    }
    std::size_t run = 0;
    while (i < m && plan.symbolLengths[i] == 0) {
      ++run;
      ++i;
    }
    // A run needs at most two items and a used length one, so the items never outnumber the symbols.
    if (run <= 2) {
      for (std::size_t k = 0; k < run; ++k) add(0, 0);
    } else if (run <= 18) {
      add(1, run - 3);
    } else if (run == 19) {
      add(0, 0);
      add(1, 15);
    } else {
      // A run of 25, for example, is code 2 with extra 5.
      add(2, run - 20);  // m is at most 510, so one item always reaches
    }
  }
  plan.lengthItemCount = count;
}

int LengthItemExtraBits(int code) { return code == 1 ? 4 : code == 2 ? 9 : 0; }

// A single-form code costs nothing per symbol, since the writer sends no code for it.
std::uint64_t CodeBits(std::span<const std::uint32_t> frequencies, const AuxCode& code) {
  if (code.single >= 0) return 0;
  std::uint64_t bits = 0;
  for (std::size_t s = 0; s < frequencies.size(); ++s) bits += std::uint64_t{frequencies[s]} * code.lengths[s];
  return bits;
}

}  // namespace

BlockPlan PlanBlock(const BlockHistogram& histogram) {
  BlockPlan plan;
  plan.tokens = histogram.tokens;
  // 16 bits for the token count.
  std::uint64_t bits = 16;

  int lastSymbol = 0;
  const int usedSymbols = UsedCount(histogram.symbols, lastSymbol);
  // With one symbol used, the symbol lengths are replaced by a 9-bit zero and the 9-bit symbol,
  // the 18 bits added here. Tokens then carry no symbol code.
  if (usedSymbols <= 1) {
    // The code-length code is unused then, but the decoder still reads one: send the cheapest.
    plan.singleSymbol = lastSymbol;
    plan.codeLengthCode.single = 0;
    plan.codeLengthCode.count = kCodeLengthSymbolCount;
    bits += AuxHeaderBits(plan.codeLengthCode, 5, kCodeLengthSpecial) + 18;
  } else {
    LimitedCodeLengths(histogram.symbols, kMaxCodeLength, plan.symbolLengths);
    PlanLengthItems(plan);
    const std::span<const LengthItem> items(plan.lengthItems.data(), plan.lengthItemCount);
    std::array<std::uint32_t, kCodeLengthSymbolCount> itemFrequencies{};
    // The code-length code is built from how often each item code, 0 to 18, occurs.
    for (const LengthItem& item : items) ++itemFrequencies[item.code];
    plan.codeLengthCode = PlanAuxCode(itemFrequencies);
    // The 9 bits are the count of sent symbol lengths.
    bits += AuxHeaderBits(plan.codeLengthCode, 5, kCodeLengthSpecial) + 9;
    bits += CodeBits(itemFrequencies, plan.codeLengthCode);
    // Run items add their 4 or 9 extra bits.
    for (const LengthItem& item : items) bits += static_cast<unsigned>(LengthItemExtraBits(item.code));
    for (std::size_t s = 0; s < histogram.symbols.size(); ++s) {
      bits += std::uint64_t{histogram.symbols[s]} * plan.symbolLengths[s];
    }
  }

  plan.distanceCode = PlanAuxCode(histogram.distances);
  bits += AuxHeaderBits(plan.distanceCode, 4, 0);
  bits += CodeBits(histogram.distances, plan.distanceCode);
  // Each match adds the extra bits of its distance class, which the writer sends after the class
  // code.
  for (std::size_t d = 0; d < histogram.distances.size(); ++d) {
    bits += std::uint64_t{histogram.distances[d]} * static_cast<unsigned>(DistanceExtraBits(static_cast<int>(d)));
  }
  plan.bits = bits;
  return plan;
}

void WriteBlock(BitWriter& out, const BlockPlan& plan, std::span<const Token> tokens) {
  out.Put(16, plan.tokens);
  WriteAuxCode(out, plan.codeLengthCode, 5, kCodeLengthSpecial);
  std::vector<std::uint16_t> symbolCodes;
  // Mirrors PlanBlock's branch: the single-symbol form writes no length items and leaves
  // symbolCodes empty.
  if (plan.singleSymbol >= 0) {
    out.Put(9, 0);
    out.Put(9, static_cast<std::uint32_t>(plan.singleSymbol));
  } else {
    const std::vector<std::uint16_t> itemCodes = CanonicalCodes(Lengths(plan.codeLengthCode));
    out.Put(9, static_cast<std::uint32_t>(SentLengthCount(plan.symbolLengths)));
    for (const LengthItem& item : std::span(plan.lengthItems.data(), plan.lengthItemCount)) {
      // Each item is its code-length code followed by its extra bits.
      out.Put(plan.codeLengthCode.lengths[item.code], itemCodes[item.code]);
      out.Put(LengthItemExtraBits(item.code), item.extra);
    }
    symbolCodes = CanonicalCodes(plan.symbolLengths);
  }
  WriteAuxCode(out, plan.distanceCode, 4, 0);
  const std::vector<std::uint16_t> distanceCodes = CanonicalCodes(Lengths(plan.distanceCode));

  for (const Token& t : tokens) {
    // With a single symbol no symbol bits are sent per token, and a literal has nothing more.
    if (plan.singleSymbol < 0) out.Put(plan.symbolLengths[t.symbol], symbolCodes[t.symbol]);
    if (!IsMatch(t)) continue;
    const int cls = DistanceClass(t.distance);
    if (plan.distanceCode.single < 0) {
      out.Put(plan.distanceCode.lengths[static_cast<std::size_t>(cls)], distanceCodes[static_cast<std::size_t>(cls)]);
    }
    const int extra = DistanceExtraBits(cls);
    // The extra bits carry the distance less 2 to the power of their count.
    if (extra > 0) out.Put(extra, t.distance - (std::uint32_t{1} << extra));
  }
}

}  // namespace kalibrex::pack
