// The Update button's glyph, shared by the window back-ends: an arrow going down into a chip, 16 x 16, as an
// XPM (the header line, one line per colour with one character per pixel, then the rows).
#pragma once

namespace kalibrex::toolkit {

// clang-format off
inline const char* const kFlashGlyphXpm[] = {
    "16 16 5 1",
    "  c None",
    ". c #005000",
    "+ c #20B020",
    "# c #303030",
    "o c #A0A0A0",
    "      ....      ",
    "      .++.      ",
    "      .++.      ",
    "      .++.      ",
    "   ....++....   ",
    "   .++++++++.   ",
    "    .++++++.    ",
    "     .++++.     ",
    "      .++.      ",
    "       ..       ",
    "  ############  ",
    "  #oooooooooo#  ",
    "  ############  ",
    "   # # # # # #  ",
    "   # # # # # #  ",
    "                ",
};
// clang-format on

}  // namespace kalibrex::toolkit
