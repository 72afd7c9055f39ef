// The native window of a form: one child window per control, kept in step with the controls' properties.
#pragma once

#include "platform/toolkit/controls.h"
#include "platform/toolkit/win32/win32_api.h"

namespace kalibrex::toolkit::win32 {

// Builds the form's window, hidden, owned by `owner` (the application window), with a child window for every
// control (kept in Control::widget): fixed size with the form's client size, centred on the screen, on top of
// other windows when the form asks for it, controls placed relative to their parent. The close box runs
// Form::UserClose; minimising hides the form and minimises its owner, and RestoreFromOwner brings it back.
// Returns nullptr when the window cannot be made.
HWND BuildFormWindow(Form& form, HWND owner);

// Writes one "layout" event to the UI log for every control of a built form, read back from its window: kind,
// parent, place and size in the parent's client area, caption, the face and size its text is drawn with,
// enabled and visible (docs/ui-log.md).
void LogLayout(const Form& form);

// Brings a control's window (or the form's) in line with the property that changed.
void MirrorProperty(Control& control, Property property);

// The owner was restored: show the form again if minimising had hidden it.
void RestoreFromOwner(Form& form);

// The form window a message belongs to, for dialog-key handling (Tab between controls); nullptr if none.
HWND FormWindowOf(HWND window);

}  // namespace kalibrex::toolkit::win32
