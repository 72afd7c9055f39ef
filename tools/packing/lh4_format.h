// Constants and the token type shared by the parts of the -lh4- encoder.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>

namespace kalibrex::pack {

inline constexpr std::size_t kWindowSize = 4096;
inline constexpr std::size_t kMinMatch = 3;
inline constexpr std::size_t kMaxMatch = 256;
// Distance d copies from d + 1 bytes back, so 4095 reaches the oldest byte of the window.
inline constexpr std::size_t kMaxDistance = kWindowSize - 1;

inline constexpr int kSymbolCount = 510;  // 0-255 literals, 256-509 match lengths 3-256
inline constexpr int kDistanceClassCount = 13;
inline constexpr int kCodeLengthSymbolCount = 19;
inline constexpr int kMaxCodeLength = 16;

// The block header's count is 16 bits and 0 would mean 65536 to the decoder; we never write 0.
inline constexpr std::size_t kMaxBlockSymbols = 65535;

// One literal/length symbol; distance only matters for matches.
struct Token {
  std::uint16_t symbol = 0;
  std::uint16_t distance = 0;
};

constexpr std::uint16_t MatchSymbol(std::size_t length) { return static_cast<std::uint16_t>(length + 253); }
constexpr bool IsMatch(const Token& t) { return t.symbol >= 256; }
constexpr std::size_t TokenLength(const Token& t) { return IsMatch(t) ? t.symbol - 253u : 1u; }

// Class 0 is distance 0; class j >= 1 covers 2^(j-1) .. 2^j - 1 and carries j - 1 extra bits.
constexpr int DistanceClass(std::uint32_t distance) { return std::bit_width(distance); }
constexpr int DistanceExtraBits(int distanceClass) { return distanceClass > 1 ? distanceClass - 1 : 0; }

}  // namespace kalibrex::pack
