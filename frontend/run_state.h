// What the run decides and the start-up code reads back: the exit code, and whether the window stays hidden.
#pragma once

#include <cstdint>

namespace kalibrex {

extern std::int32_t ExitCode;
// Set by the silent switches: the window is never shown and a run that cannot go on ends the program.
extern bool HideMainWindow;

}  // namespace kalibrex
