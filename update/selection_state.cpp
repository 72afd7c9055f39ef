/*
 * DriveIdentity starts as three zeros until discovery fills it.
 */
#include "update/selection_state.h"

namespace kalibrex {

std::uint8_t DriveIdentity[3] = {0, 0, 0};

}  // namespace kalibrex
