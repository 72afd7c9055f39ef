// Sense data a simulated drive returns with CHECK CONDITION: fixed format, 18 bytes.
#pragma once

#include <array>
#include <cstdint>

namespace kalibrex::sim_drive {

struct Sense {
  std::uint8_t key = 0;  // the whole of byte 2, flag bits included, as a scenario may want them set
  std::uint8_t asc = 0;
  std::uint8_t ascq = 0;
};

inline constexpr Sense kIllegalOpcode{0x05, 0x20, 0x00};
inline constexpr Sense kInvalidFieldInCdb{0x05, 0x24, 0x00};
inline constexpr Sense kPowerOnReset{0x06, 0x29, 0x00};           // UNIT ATTENTION after a firmware reload
inline constexpr Sense kBecomingReady{0x02, 0x04, 0x01};          // NOT READY while the new firmware starts
inline constexpr Sense kInternalTargetFailure{0x04, 0x44, 0x00};  // a scenario's failure unless it says other

inline std::array<std::uint8_t, 18> FixedFormatSense(Sense sense) {
  std::array<std::uint8_t, 18> bytes{};
  bytes[0] = 0x70;  // current error, fixed format
  bytes[2] = sense.key;
  bytes[7] = 10;  // additional sense length: bytes 8..17
  bytes[12] = sense.asc;
  bytes[13] = sense.ascq;
  return bytes;
}

}  // namespace kalibrex::sim_drive
