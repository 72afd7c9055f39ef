// Small routines the update code shares: wait, end the program, system menu, the two fatal errors.
#pragma once

#include <cstdint>

namespace kalibrex {

// Sleeps in whole seconds, processing window messages between them; the last part (1 to 1000 ms) is slept
// without processing messages.
void WaitWithMessages(std::int32_t milliseconds);
// Releases the ASPI layer if held, then asks the message loop to end. No drive command may follow.
void TerminateApplication();
void RestoreSystemMenu();
void RemoveSystemMenu();
void AbortError911();
void AbortError972();

}  // namespace kalibrex
