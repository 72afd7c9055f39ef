/*
 * Draws the two custom-drawn controls and supplies shared GDI resources. FontFor caches one font
 * per name, height and weight, and SystemColourNamed maps colour names to system colour indices.
 * PaintPanel answers a panel's WM_PAINT and PaintGlyphButton a glyph button's WM_DRAWITEM. Both
 * painters select a font, draw, and restore the DC's previous font before returning.
 */
#include "platform/toolkit/win32/win32_paint.h"

#include <map>
#include <tuple>

#include "platform/toolkit/win32/win32_glyph.h"

namespace kalibrex::toolkit::win32 {

namespace {

// Pixels between the glyph and the caption.
constexpr int kGlyphTextGap = 4;

void DrawCaption(HDC dc, const std::string& text, RECT box, UINT format) {
  // DT_NOPREFIX draws '&' as itself rather than as an underline marker.
  DrawTextA(dc, text.c_str(), static_cast<int>(text.size()), &box, format | DT_NOPREFIX);
}

}  // namespace

HFONT FontFor(const FontSpec& font) {
  // Fonts are never freed, and a null result from CreateFontA is cached like any other.
  static std::map<std::tuple<std::string, int, bool>, HFONT> fonts;
  const auto key = std::make_tuple(font.name, font.height, font.bold);
  auto it = fonts.find(key);
  if (it == fonts.end()) {
    // A negative height asks for the character height, as the layout's font sizes are meant.
    HFONT made = CreateFontA(-font.height, 0, 0, 0, font.bold ? FW_BOLD : FW_NORMAL, FALSE, FALSE, FALSE,
                             DEFAULT_CHARSET, OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS, DEFAULT_QUALITY,
                             DEFAULT_PITCH | FF_SWISS, font.name.c_str());
    it = fonts.emplace(key, made).first;
  }
  return it->second;
}

// Any name not matched here falls back to the window colour.
int SystemColourNamed(const std::string& name) {
  if (name == "clInactiveBorder") return COLOR_INACTIVEBORDER;
  if (name == "clBtnFace") return COLOR_BTNFACE;
  return COLOR_WINDOW;
}

void PaintPanel(HWND panel, const Control& control) {
  PAINTSTRUCT paint;
  HDC dc = BeginPaint(panel, &paint);
  RECT box;
  GetClientRect(panel, &box);
  FillRect(dc, &box, GetSysColorBrush(COLOR_BTNFACE));
  DrawEdge(dc, &box, BDR_RAISEDINNER, BF_RECT);
  auto font = reinterpret_cast<HFONT>(SendMessageA(panel, WM_GETFONT, 0, 0));
  // Prefers the font MakeChild set through WM_SETFONT and falls back to the control's own font.
  HGDIOBJ previous = SelectObject(dc, font ? font : FontFor(control.font));
  SetBkMode(dc, TRANSPARENT);
  SetTextColor(dc, GetSysColor(control.Enabled() ? COLOR_BTNTEXT : COLOR_GRAYTEXT));
  // The 2-pixel inset keeps the caption off the bevel.
  InflateRect(&box, -2, -2);
  char caption[256] = {};
  GetWindowTextA(panel, caption, sizeof caption);
  DrawCaption(dc, caption, box, DT_CENTER | DT_VCENTER | DT_SINGLELINE | DT_END_ELLIPSIS);
  SelectObject(dc, previous);
  EndPaint(panel, &paint);
}

void PaintGlyphButton(const DRAWITEMSTRUCT& item, const Control& control) {
  HDC dc = item.hDC;
  RECT box = item.rcItem;
  const bool pushed = (item.itemState & ODS_SELECTED) != 0;
  const bool enabled = (item.itemState & ODS_DISABLED) == 0;
  DrawFrameControl(dc, &box, DFC_BUTTON, DFCS_BUTTONPUSH | (pushed ? DFCS_PUSHED : 0));

  HGDIOBJ previousFont = SelectObject(dc, FontFor(control.font));
  const std::string& text = control.Caption();
  RECT measured{0, 0, 0, 0};
  // DT_CALCRECT only measures the text; nothing is drawn.
  DrawTextA(dc, text.c_str(), static_cast<int>(text.size()), &measured, DT_CALCRECT | DT_SINGLELINE | DT_NOPREFIX);
  const int textWidth = measured.right - measured.left;
  const int contentWidth = kGlyphSize + (text.empty() ? 0 : kGlyphTextGap + textWidth);
  const int shift = pushed ? 1 : 0;
  // With a 100-pixel box and 40-pixel text the content is 16 + 4 + 40 = 60 wide, so left = 20, or
  // 21 when the button is pushed.
  const int left = box.left + (box.right - box.left - contentWidth) / 2 + shift;
  const int middle = (box.top + box.bottom) / 2 + shift;

  if (HBITMAP glyph = FlashGlyphBitmap(enabled)) {
    HDC source = CreateCompatibleDC(dc);
    HGDIOBJ previousBitmap = SelectObject(source, glyph);
    // SRCCOPY works because the glyph already carries the button-face background.
    BitBlt(dc, left, middle - kGlyphSize / 2, kGlyphSize, kGlyphSize, source, 0, 0, SRCCOPY);
    SelectObject(source, previousBitmap);
    DeleteDC(source);
  }

  SetBkMode(dc, TRANSPARENT);
  RECT textBox{left + kGlyphSize + kGlyphTextGap, box.top, box.right, box.bottom};
  textBox.top += shift;
  textBox.bottom += shift;
  const UINT format = DT_LEFT | DT_VCENTER | DT_SINGLELINE;
  if (!enabled) {
    // Disabled text, embossed as the system draws it: highlight one pixel down and right, shadow on top.
    RECT raised = textBox;
    OffsetRect(&raised, 1, 1);
    SetTextColor(dc, GetSysColor(COLOR_BTNHIGHLIGHT));
    DrawCaption(dc, text, raised, format);
    SetTextColor(dc, GetSysColor(COLOR_BTNSHADOW));
  } else {
    SetTextColor(dc, GetSysColor(COLOR_BTNTEXT));
  }
  DrawCaption(dc, text, textBox, format);
  SelectObject(dc, previousFont);

  // The focus rectangle sits 4 pixels inside the frame and is drawn only on an enabled button.
  if ((item.itemState & ODS_FOCUS) && enabled) {
    RECT focus = item.rcItem;
    InflateRect(&focus, -4, -4);
    DrawFocusRect(dc, &focus);
  }
}

}  // namespace kalibrex::toolkit::win32
