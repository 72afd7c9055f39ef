// The Windows sleep inhibitor: the thread's execution state asks the system not to sleep while it is idle,
// until the state is cleared. The update runs on the thread that takes the hold and releases it. (The system
// lists no name or reason for this kind of hold, so `who` and `why` go unused here.)
#include <windows.h>

#include <string>
#include <utility>

#include "platform/os/sleep_inhibitor.h"

namespace kalibrex::os {

namespace {

SleepInhibitorSource g_testSource;

}  // namespace

SleepInhibitor HoldSleepInhibitor(const std::string& who, const std::string& why) {
  if (g_testSource) return g_testSource(who, why);
  // Where the system does not take the request, the update goes on regardless.
  if (SetThreadExecutionState(ES_CONTINUOUS | ES_SYSTEM_REQUIRED) == 0) return SleepInhibitor();
  return SleepInhibitor([] { SetThreadExecutionState(ES_CONTINUOUS); });
}

void SetSleepInhibitorSourceForTests(SleepInhibitorSource source) { g_testSource = std::move(source); }

}  // namespace kalibrex::os
