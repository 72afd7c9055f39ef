// SHA-256 (FIPS 180-4) of a byte string, for the transcript's data digests. Kept in the project so that the
// drive model builds with the standard library alone, wherever it is built.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>

namespace kalibrex::sim_drive {

using Sha256Digest = std::array<std::uint8_t, 32>;

Sha256Digest Sha256(std::span<const std::uint8_t> bytes);

// The digest as 64 lower-case hex digits.
std::string Sha256Hex(std::span<const std::uint8_t> bytes);

}  // namespace kalibrex::sim_drive
