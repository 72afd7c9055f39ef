// The modal message box of the FLTK back-end: a text, an optional icon and an OK button.
#pragma once

#include <string>

#include "platform/toolkit/backend.h"

namespace kalibrex::toolkit::fltk {

// Shows the box centred on the screen, above other windows, and returns once it has been acknowledged (OK,
// Return, Escape or the frame's close box). Timers and other windows' repaints go on meanwhile; input to
// other windows waits.
void RunMessageBox(const std::string& text, const std::string& caption, MessageIcon icon);

}  // namespace kalibrex::toolkit::fltk
