// --dry-run: a twin of each drive captured with the reading commands of --list, the whole update rehearsed
// against it on the simulated layer by this program itself, and the plan per drive printed.
#pragma once

#include <cstdint>

#include "app/command_line.h"

namespace kalibrex {

// Returns the exit code the update would end with (259 when no drive can be captured).
std::int32_t RunDryRun(const ProgramOptions& options);

}  // namespace kalibrex
