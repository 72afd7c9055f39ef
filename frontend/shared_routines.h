// Small routines the update code shares: wait, end the program, the system menu.
#pragma once

#include <cstdint>

namespace kalibrex {

// Sleeps in whole seconds, processing window messages between them; the last part (1 to 1000 ms) is slept
// without processing messages.
void WaitWithMessages(std::int32_t milliseconds);
// Asks the front end to release the ASPI layer if held and to end the message loop. No drive command may follow.
void TerminateApplication();
void RestoreSystemMenu();
void RemoveSystemMenu();

}  // namespace kalibrex
