// The Windows sleep inhibitor: the thread's execution state asks the system not to sleep while it is idle,
// until the state is cleared. The update runs on the thread that takes the hold and releases it. The same hold
// makes the window decline the end of the session (session_end_windows.h), with `why` as the reason shown.
#include <windows.h>

#include <string>
#include <utility>

#include "platform/os/session_end_windows.h"
#include "platform/os/sleep_inhibitor.h"

namespace kalibrex::os {

namespace {

SleepInhibitorSource g_testSource;

// Read and written on the thread that runs the window and the update.
bool g_updating = false;
std::string g_reason;

}  // namespace

bool SessionEndDeclined(std::string& reason) {
  if (g_updating) reason = g_reason;
  return g_updating;
}

SleepInhibitor HoldSleepInhibitor(const std::string& who, const std::string& why) {
  if (g_testSource) return g_testSource(who, why);
  g_updating = true;
  g_reason = who + ": " + why + ". Ending the session now could leave a drive without working firmware.";
  // Where the system does not take the request, the update goes on regardless.
  const bool awake = SetThreadExecutionState(ES_CONTINUOUS | ES_SYSTEM_REQUIRED) != 0;
  return SleepInhibitor([awake] {
    if (awake) SetThreadExecutionState(ES_CONTINUOUS);
    g_updating = false;
  });
}

void SetSleepInhibitorSourceForTests(SleepInhibitorSource source) { g_testSource = std::move(source); }

}  // namespace kalibrex::os
