// The identity values of the drive being examined: selection reads them from the drive, the container code
// matches segments against them.
#pragma once

#include <cstdint>

namespace kalibrex {

// The three identity values (ParameterPage 7 bytes 122, 124, 126) of the drive examined last.
extern std::uint8_t DriveIdentity[3];

}  // namespace kalibrex
