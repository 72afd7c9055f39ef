// What the program does when something outside ends or threatens a run: a stop request (SIGINT, SIGTERM) and a
// window whose display went away.
#pragma once

namespace kalibrex {

// Hands the two events to the application object; call once the application exists.
void InstallOutsideEventHandlers();
// True when a stop request ended the program before any drive was written: nothing may ask a person anything
// after that, and the exit code is the stop's.
bool EndedByStop();
void ResetOutsideEventState();

}  // namespace kalibrex
