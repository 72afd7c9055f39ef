// The Update button's glyph as a bitmap for the button's face.
#pragma once

#include "platform/toolkit/win32/win32_api.h"

namespace kalibrex::toolkit::win32 {

inline constexpr int kGlyphSize = 16;

// A kGlyphSize-square bitmap on the button-face colour; the disabled one is drawn embossed in the system's
// shadow and highlight colours. Made once and kept for the life of the process.
HBITMAP FlashGlyphBitmap(bool enabled);

}  // namespace kalibrex::toolkit::win32
