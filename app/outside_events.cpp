#include "app/outside_events.h"

#include <cstdio>

#include "drive/command.h"
#include "frontend/exit_codes.h"
#include "frontend/run_state.h"
#include "frontend/shared_routines.h"
#include "platform/toolkit/application.h"
#include "update/update_run.h"

namespace kalibrex {

namespace {

bool g_endedByStop = false;
bool g_toldRunGoesOn = false;

void Say(const char* text) {
  std::fprintf(stderr, "kalibrex: %s\n", text);
  std::fflush(stderr);
}

// Before anything was written to a drive, a stop ends the program at once: the layer is released, so no later
// command can reach a drive. Once a drive is being written, cutting its flow short could leave it without
// firmware: the run finishes that drive (its flow, its reload wait) and checks for the stop before the next.
void OnStopRequest(int signal) {
  if (toolkit::Application::Instance().Terminated()) return;
  if (UpdateRunActive() && DriveWriteSent) {
    if (!g_toldRunGoesOn) {
      g_toldRunGoesOn = true;
      Say("stop requested while a drive is being updated: the update of this drive goes on to its end, then the "
          "program stops (no further drive is started)");
    }
    return;
  }
  g_endedByStop = true;
  ExitCode = StopExitCode(signal);
  Say("stop requested: no drive is being written; ending now");
  TerminateApplication();
}

// A run that has started goes on without its window to its normal end; before that, nothing can be asked of
// a person any more, so the program ends.
void OnDisplayLost() {
  if (UpdateRunActive() || toolkit::Application::Instance().Terminated()) return;
  if (ExitCode == kExitAllDone) ExitCode = kExitNothingFits;
  Say("no update run had started: ending");
  TerminateApplication();
}

}  // namespace

void InstallOutsideEventHandlers() {
  toolkit::Application::Instance().SetOutsideEventHandlers(OnStopRequest, OnDisplayLost);
}

bool EndedByStop() { return g_endedByStop; }

void ResetOutsideEventState() {
  g_endedByStop = false;
  g_toldRunGoesOn = false;
}

}  // namespace kalibrex
