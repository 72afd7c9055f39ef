// What discovery and selection leave for the update run and the container code.
#pragma once

#include <cstdint>

namespace kalibrex {

// The three identity values (ParameterPage 7 bytes 122, 124, 126) of the drive examined last.
extern std::uint8_t DriveIdentity[3];

}  // namespace kalibrex
