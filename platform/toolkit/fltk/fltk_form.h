// The FLTK window of a form: one widget per control, kept in step with the controls' properties.
#pragma once

#include "platform/toolkit/controls.h"

class Fl_Double_Window;

namespace kalibrex::toolkit::fltk {

// Builds the form's window, hidden, with a widget for every control (kept in Control::widget): fixed size,
// centred on the screen, controls placed relative to their parent. Closing the window from its frame runs
// Form::UserClose; Escape does not close it.
Fl_Double_Window* BuildFormWindow(Form& form);

// Writes one "layout" event to the UI log for every control of a built form, read back from its FLTK widget:
// the kind of widget, where it lies in its holder, its text, face, size and state. Tests compare these with
// the window's reference layout.
void LogLayout(const Form& form);

// Brings a control's widget (or the form's window) in line with the property that changed.
void MirrorProperty(Control& control, Property property);

}  // namespace kalibrex::toolkit::fltk
