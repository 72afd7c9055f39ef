// The values the program returns (and writes to the exit-code file).
#pragma once

#include <cstdint>

namespace kalibrex {

inline constexpr std::int32_t kExitAllDone = 0;
// The closing WRITE BUFFER (save) failed.
inline constexpr std::int32_t kExitSaveFailed = 5;
// No drive, none recognized or fitting, a check failed, or a commit or the check after it failed.
inline constexpr std::int32_t kExitNothingFits = 259;
// The package carried by the program cannot be used.
inline constexpr std::int32_t kExitBadPackage = 998;
// A download command failed.
inline constexpr std::int32_t kExitDownloadFailed = 999;
// Stopped by a signal (SIGINT, SIGTERM) before every queued drive was updated: 128 plus the signal's number,
// as a shell reports a process a signal ended (130, 143).
inline constexpr std::int32_t StopExitCode(int signal) { return 128 + signal; }

}  // namespace kalibrex
