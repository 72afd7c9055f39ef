// --list: every drive the program sees, one line each on stdout, and whether the package fits it.
#pragma once

#include <cstdint>

namespace kalibrex {

// Loads the drive layer, surveys the drives with reading commands only, prints the list. Returns 0 when at
// least one drive fits, 259 otherwise.
std::int32_t RunDriveListing();

}  // namespace kalibrex
