/*
 * Helpers that the update code shares. Waits are cut into seconds, with window messages handled
 * between them. Ending the program releases the layer before the message loop stops. The two
 * aborts end the run with their fixed message and exit code, and put the system menu back.
 */
#include "app/shared_routines.h"

#include "app/exit_codes.h"
#include "app/main_form.h"
#include "app/startup.h"
#include "app/ui_hooks.h"
#include "drive/enumeration.h"
#include "platform/os/os.h"
#include "platform/toolkit/application.h"
#include "update/update_run.h"

namespace kalibrex {

void WaitWithMessages(std::int32_t milliseconds) {
  // For 2500 ms: two 1000 ms sleeps, each followed by message processing, then 500 ms plain; 1000
  // ms exactly gives one plain sleep.
  while (milliseconds > 1000) {
    os::SleepMs(1000);
    milliseconds -= 1000;
    ui::ProcessMessages();
  }
  if (milliseconds > 0) os::SleepMs(static_cast<std::uint32_t>(milliseconds));
}

void TerminateApplication() {
  if (AspiLibraryHeld()) ReleaseAspiLibrary();
  toolkit::Application::Instance().Terminate();
}

namespace {

void SetSystemMenu(bool present) {
  // Without a window there are no border icons to change.
  if (!Form1) return;
  toolkit::BorderIconSet icons = Form1->BorderIcons();
  icons.systemMenu = present;
  Form1->SetBorderIcons(icons);
}

}  // namespace

void RestoreSystemMenu() { SetSystemMenu(true); }
void RemoveSystemMenu() { SetSystemMenu(false); }

void AbortError911() {
  EndRun({.message = "Error 911!\nPlease contact your vendor!",
          .exitCode = kExitDownloadFailed,
          .restoreSystemMenu = true});
}

void AbortError972() {
  EndRun({.message = "Error 972!!!\nPlease contact your vendor immediately!",
          .exitCode = kExitNothingFits,
          .restoreSystemMenu = true});
}

}  // namespace kalibrex
