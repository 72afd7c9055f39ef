// The end of the session that the program could not decline (a forced shutdown or log-off on Windows).
#pragma once

namespace kalibrex {

// Writes the exit code to the exit-code file now, and closes it, as the process may be ended before start-up
// gets to it. An update cut short is a failure: during a commit (the long command, or the reload wait after it)
// as a failed commit (259), before it as a failed download (999); otherwise the code is what the run has set.
void WriteExitCodeAtSessionEnd();

}  // namespace kalibrex
