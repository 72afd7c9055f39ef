/*
 * Builds a synthetic image of the requested size from segments of code-like 4-byte words, words
 * separated by spaces or NULs, rising 16-bit tables, 0xFF and 0x00 fills, and random bytes. Each
 * call starts a fresh Random with the same seed, so equal sizes give equal bytes. Each generator
 * appends exactly n bytes, so the loop ends at exactly `size`.
 */
#include "mixed_image.h"

#include <algorithm>
#include <cstring>
#include <string>

namespace kalibrex::bench {
namespace {

struct Random {
  std::uint64_t state = 0x9E3779B97F4A7C15ull;
  std::uint32_t Next() {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    // An xorshift step; the result takes bits 16..47 of the state.
    return static_cast<std::uint32_t>(state >> 16);
  }
  // Reduces by modulo, so n must be nonzero.
  std::uint32_t Below(std::uint32_t n) { return Next() % n; }
};

// Instruction-like words: a few opcode patterns with small operands and nearby branch targets.
void Code(std::vector<std::uint8_t>& out, std::size_t n, Random& r) {
  static const std::uint8_t kOpcodes[][2] = {{0x12, 0x34}, {0x4E, 0x75}, {0x20, 0x6F}, {0x60, 0x00},
                                             {0x41, 0xF9}, {0x2F, 0x0E}, {0x70, 0x01}, {0xB0, 0x3C}};
  std::uint32_t address = 0x8000;
  while (n >= 4) {
    const auto* op = kOpcodes[r.Below(8)];
    out.push_back(op[0]);
    out.push_back(op[1]);
    // One word in four gets an operand of address plus 0..255; the others get 0..15. Only the low
    // 16 bits are stored, big-endian.
    const std::uint32_t operand = r.Below(4) == 0 ? address + r.Below(256) : r.Below(16);
    out.push_back(static_cast<std::uint8_t>(operand >> 8));
    out.push_back(static_cast<std::uint8_t>(operand));
    address += 4;
    n -= 4;
  }
  // The 0..3 bytes left over after whole words are filled with 0x4E.
  out.insert(out.end(), n, 0x4E);
}

void Text(std::vector<std::uint8_t>& out, std::size_t n, Random& r) {
  static const char* kWords[] = {"drive",    "firmware", "error",  "sector", "write",       "read",    "buffer",
                                 "laser",    "tray",     "disc",   "power",  "calibration", "speed",   "focus",
                                 "tracking", "ok",       "failed", "status", "mode",        "version", "retry",
                                 "timeout",  "spindle",  "%d",     "\n"};
  std::string text;
  while (text.size() < n) {
    text += kWords[r.Below(25)];
    // About one separator in six is a NUL instead of a space.
    text += r.Below(6) == 0 ? '\0' : ' ';
  }
  out.insert(out.end(), text.begin(), text.begin() + static_cast<std::ptrdiff_t>(n));
}

void Table(std::vector<std::uint8_t>& out, std::size_t n, Random& r) {
  std::uint32_t value = r.Next() & 0xFFFF;
  const std::uint32_t step = 1 + r.Below(64);
  for (std::size_t i = 0; i < n; i += 2) {
    out.push_back(static_cast<std::uint8_t>(value >> 8));
    // An odd n drops the low byte of the last value.
    if (i + 1 < n) out.push_back(static_cast<std::uint8_t>(value));
    value += step + (r.Below(8) == 0 ? r.Below(16) : 0);
  }
}

void Noise(std::vector<std::uint8_t>& out, std::size_t n, Random& r) {
  for (std::size_t i = 0; i < n; ++i) out.push_back(static_cast<std::uint8_t>(r.Next()));
}

}  // namespace

std::vector<std::uint8_t> MakeMixedImage(std::size_t size) {
  Random r;
  std::vector<std::uint8_t> out;
  out.reserve(size);
  while (out.size() < size) {
    // Segments are 4096..65535 bytes long, cut short at the end. The kinds split 35/20/15/12/8/10
    // percent.
    const std::size_t n = std::min<std::size_t>(size - out.size(), 4096 + r.Below(60 * 1024));
    const std::uint32_t kind = r.Below(100);
    if (kind < 35)
      Code(out, n, r);
    else if (kind < 55)
      Text(out, n, r);
    else if (kind < 70)
      Table(out, n, r);
    else if (kind < 82)
      out.insert(out.end(), n, 0xFF);
    else if (kind < 90)
      out.insert(out.end(), n, 0x00);
    else
      Noise(out, n, r);
  }
  return out;
}

}  // namespace kalibrex::bench
