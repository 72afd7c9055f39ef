// Fonts, colours and the two controls the system's own controls do not provide: the panel (a raised bevel with
// a centred caption) and the button with a glyph.
#pragma once

#include <string>

#include "platform/toolkit/controls.h"
#include "platform/toolkit/win32/win32_api.h"

namespace kalibrex::toolkit::win32 {

// The GDI font for a control's font (height in pixels, as a character height); one per kind, kept for the
// life of the process.
HFONT FontFor(const FontSpec& font);

// The system colour index for a colour named the way the controls name theirs ("clWindow",
// "clInactiveBorder"...).
int SystemColourNamed(const std::string& name);

// WM_PAINT of a panel window: the face, a raised one-pixel bevel and the caption (its window text), centred on
// one line.
void PaintPanel(HWND panel, const Control& control);

// WM_DRAWITEM of the glyph button: the push-button frame, the glyph and the caption side by side, centred.
void PaintGlyphButton(const DRAWITEMSTRUCT& item, const Control& control);

}  // namespace kalibrex::toolkit::win32
