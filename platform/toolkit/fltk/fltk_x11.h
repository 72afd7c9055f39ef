// Window-manager requests that FLTK 1.3 has no call for, made through Xlib. They live in their own file
// because the X headers define macros (None, Status, Bool) that clash with the toolkit's own names.
#pragma once

class Fl_Window;

namespace kalibrex::toolkit::fltk {

// Opens the X display named by DISPLAY for FLTK. False when there is none; unlike fl_open_display() alone,
// this never ends the process.
bool OpenDisplay();
// True once the X server has gone away; no X call may be made after that.
bool DisplayLost();
// The display's name as the user gave it, for messages.
const char* DisplayName();

// Asks an EWMH window manager to keep the window above the others. Call right after the window is first
// shown (FLTK makes a new X window on every show after a hide).
void KeepAbove(Fl_Window& window);

// Which functions the window frame offers. Resize and maximise are never offered; the close box and the
// minimise button can be taken away. Call after show().
void SetFrameFunctions(Fl_Window& window, bool close, bool minimize);

// Brings a shown window to the front: restores it when iconified, raises it, asks for the focus.
void BringForward(Fl_Window& window);

}  // namespace kalibrex::toolkit::fltk
