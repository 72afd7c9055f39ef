// SHA-256, for the SHA256SUMS file a bundle writes beside its archives.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace kalibrex::pack {

// The digest of `bytes` as 64 lower-case hexadecimal digits, as sha256sum prints it.
std::string Sha256Hex(std::span<const std::uint8_t> bytes);

}  // namespace kalibrex::pack
