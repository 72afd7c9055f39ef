/*
 * Defines the decoded download values and the flows' working values, each zero until set.
 */
#include "update/working_values.h"

namespace kalibrex {

std::uint32_t DownloadStart = 0;
std::uint32_t DownloadLength = 0;
std::uint32_t ChunkSize = 0;
std::uint32_t IdentityOffset = 0;
std::uint32_t RunningTotal = 0;
bool SingleRangeOnly = false;

// Clears SingleRangeOnly too, so no earlier upper-range-only choice remains.
void ResetWorkingValues() {
  DownloadStart = DownloadLength = ChunkSize = IdentityOffset = RunningTotal = 0;
  SingleRangeOnly = false;
}

}  // namespace kalibrex
