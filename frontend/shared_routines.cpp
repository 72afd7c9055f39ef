/*
 * Thin wrappers over the OS sleep and the front-end hooks.
 */
#include "frontend/shared_routines.h"

#include "frontend/ui_hooks.h"
#include "platform/os/os.h"

namespace kalibrex {

void WaitWithMessages(std::int32_t milliseconds) {
  // 2500 ms sleeps 1000 twice, with messages processed after each, then 500 plain; exactly 1000
  // sleeps once with no messages; 0 or less sleeps nothing.
  while (milliseconds > 1000) {
    os::SleepMs(1000);
    milliseconds -= 1000;
    ui::ProcessMessages();
  }
  if (milliseconds > 0) os::SleepMs(static_cast<std::uint32_t>(milliseconds));
}

void TerminateApplication() { ui::Terminate(); }

void RestoreSystemMenu() { ui::SetSystemMenuPresent(true); }
void RemoveSystemMenu() { ui::SetSystemMenuPresent(false); }

}  // namespace kalibrex
