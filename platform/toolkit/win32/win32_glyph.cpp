/*
 * Turns the XPM text of the flash glyph into GDI bitmaps. The first line gives the size and the
 * colour count, the colour lines map one character to an RGB value, and the pixel rows follow.
 * MakeGlyph paints these onto the button-face colour, once in colour and once embossed for the
 * disabled state. FlashGlyphBitmap makes each version on first request and keeps it.
 */
#include "platform/toolkit/win32/win32_glyph.h"

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>

#include "platform/toolkit/flash_glyph.h"

namespace kalibrex::toolkit::win32 {

namespace {

// Colour lines start at index 1 and pixel rows at 1 + colourCount.
constexpr int kHeaderLines = 1;

// Reads the XPM's colour lines: one character per pixel, "None" is see-through.
std::map<char, COLORREF> GlyphColours(int colourCount, std::map<char, bool>& seeThrough) {
  std::map<char, COLORREF> colours;
  for (int i = 0; i < colourCount; ++i) {
    const std::string line = kFlashGlyphXpm[kHeaderLines + i];
    if (line.size() < 5) continue;
    const char key = line[0];
    const std::string value = line.substr(line.find(" c ") + 3);
    if (value == "None" || value.size() != 7 || value[0] != '#') {
      seeThrough[key] = true;
      continue;
    }
    const unsigned long rgb = std::strtoul(value.c_str() + 1, nullptr, 16);
    colours[key] = RGB((rgb >> 16) & 0xFF, (rgb >> 8) & 0xFF, rgb & 0xFF);
  }
  return colours;
}

HBITMAP MakeGlyph(bool enabled) {
  int width = 0, height = 0, colourCount = 0, charsPerPixel = 0;
  // Any image other than a kGlyphSize square with one character per pixel yields nullptr, and the
  // button is then drawn without a glyph.
  if (std::sscanf(kFlashGlyphXpm[0], "%d %d %d %d", &width, &height, &colourCount, &charsPerPixel) != 4 ||
      width != kGlyphSize || height != kGlyphSize || charsPerPixel != 1) {
    return nullptr;
  }
  std::map<char, bool> seeThrough;
  const std::map<char, COLORREF> colours = GlyphColours(colourCount, seeThrough);

  HDC screen = GetDC(nullptr);
  HDC dc = CreateCompatibleDC(screen);
  HBITMAP bitmap = CreateCompatibleBitmap(screen, kGlyphSize, kGlyphSize);
  ReleaseDC(nullptr, screen);
  if (!dc || !bitmap) {
    if (dc) DeleteDC(dc);
    if (bitmap) DeleteObject(bitmap);
    return nullptr;
  }
  HGDIOBJ previous = SelectObject(dc, bitmap);
  RECT all{0, 0, kGlyphSize, kGlyphSize};
  FillRect(dc, &all, GetSysColorBrush(COLOR_BTNFACE));
  // A disabled glyph: its shape in the highlight colour one pixel down and right, then in the shadow colour.
  const int passes = enabled ? 1 : 2;
  for (int pass = 0; pass < passes; ++pass) {
    const int shift = (!enabled && pass == 0) ? 1 : 0;
    for (int y = 0; y < kGlyphSize; ++y) {
      const char* row = kFlashGlyphXpm[kHeaderLines + colourCount + y];
      // A row shorter than the width ends at its terminator.
      for (int x = 0; x < kGlyphSize && row[x] != '\0'; ++x) {
        const auto colour = colours.find(row[x]);
        if (colour == colours.end() || seeThrough.count(row[x])) continue;
        COLORREF paint = colour->second;
        if (!enabled) paint = GetSysColor(pass == 0 ? COLOR_BTNHIGHLIGHT : COLOR_BTNSHADOW);
        // Pixels shifted past the edge are dropped.
        if (x + shift < kGlyphSize && y + shift < kGlyphSize) SetPixelV(dc, x + shift, y + shift, paint);
      }
    }
  }
  SelectObject(dc, previous);
  DeleteDC(dc);
  return bitmap;
}

}  // namespace

HBITMAP FlashGlyphBitmap(bool enabled) {
  // Each bitmap is made once on first call; a nullptr result is kept as well.
  static const HBITMAP normal = MakeGlyph(true);
  static const HBITMAP disabled = MakeGlyph(false);
  return enabled ? normal : disabled;
}

}  // namespace kalibrex::toolkit::win32
