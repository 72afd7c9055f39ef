// Values decoded from the package for the update, and working values the download flows change as they go.
#pragma once

#include <cstdint>

namespace kalibrex {

extern std::uint32_t DownloadStart;
extern std::uint32_t DownloadLength;
extern std::uint32_t ChunkSize;
extern std::uint32_t IdentityOffset;
extern std::uint32_t RunningTotal;
// Set once a flow found that the package holds only the upper range; later drives of the run get that alone.
extern bool SingleRangeOnly;

void ResetWorkingValues();

}  // namespace kalibrex
