/*
 * Holds the shared identity values, which stay zero until a drive's values are read.
 */
#include "package/drive_identity.h"

namespace kalibrex {

std::uint8_t DriveIdentity[3] = {0, 0, 0};

}  // namespace kalibrex
