// Faces, colours and label drawing shared by the form's widgets and the message box.
#pragma once

#include <FL/Enumerations.H>

#include <string>

#include "platform/toolkit/controls.h"

namespace kalibrex::toolkit::fltk {

// Draws its text as it is: no '@' symbols, and '&' marks a shortcut only where FLTK draws shortcuts
// (buttons, menus). Texts that come from drives or from the program must not turn into symbols.
inline constexpr Fl_Labeltype kLiteralLabel = FL_FREE_LABELTYPE;

// Window colours, the literal label type and the list of faces the X server has. Call once the display is
// open, before any widget is drawn.
void SetUpLook();

// The face for a control's font: the named family when the X server has it, else DejaVu Sans (about as wide
// as Verdana), else FLTK's own sans.
Fl_Font FaceFor(const FontSpec& font);

// A colour named the way the controls name theirs ("clWindow", "clInactiveBorder"...).
Fl_Color ColorNamed(const std::string& name);

}  // namespace kalibrex::toolkit::fltk
