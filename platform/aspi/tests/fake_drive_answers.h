// The bytes the real-drive layers' fake drives answer with: fixed-format sense and standard INQUIRY data.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace kalibrex::aspi::layer_tests {

// Fixed-format sense data with the given key, additional sense code and qualifier.
inline std::vector<std::uint8_t> FixedSense(std::uint8_t key, std::uint8_t asc, std::uint8_t ascq) {
  std::vector<std::uint8_t> sense(18, 0);
  sense[0] = 0x70;
  sense[2] = key;
  sense[7] = 0x0a;
  sense[12] = asc;
  sense[13] = ascq;
  return sense;
}

// Standard INQUIRY data of a CD/DVD drive; `identity` is vendor, product and revision, 28 characters.
template <std::size_t N>
std::vector<std::uint8_t> InquiryData(const char (&identity)[N]) {
  static_assert(N - 1 == 28, "vendor (8), product (16) and revision (4)");
  std::vector<std::uint8_t> data(8 + N - 1, 0);
  const std::uint8_t head[] = {0x05, 0x80, 0x05, 0x32, 0x1f};
  std::memcpy(data.data(), head, sizeof(head));
  std::memcpy(data.data() + 8, identity, N - 1);
  return data;
}

}  // namespace kalibrex::aspi::layer_tests
