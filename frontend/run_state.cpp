/*
 * Holds the process-wide exit code, starting at 0, and the hidden-window flag, starting false.
 */
#include "frontend/run_state.h"

namespace kalibrex {

std::int32_t ExitCode = 0;
bool HideMainWindow = false;

}  // namespace kalibrex
