/*
 * Builds and keeps up the native Win32 windows behind a toolkit Form: one top-level window of a
 * registered container class, and a child window for each other control. Each window is tied to
 * its Control both ways, so the window procedures can find the control again. BuildFormWindow must
 * run first: it registers the classes, sizes the frame to the form's client size, creates the
 * children in the form's control order and mirrors their first properties. Later changes arrive
 * through MirrorProperty, and user actions travel back from ContainerProc and EditProc to the
 * controls' User methods. Window properties hold state per window: an edit's original procedure, a
 * panel's font and the minimised-to-owner flag.
 */
#include "platform/toolkit/win32/win32_form.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "platform/toolkit/ui_log.h"
#include "platform/toolkit/win32/win32_paint.h"

namespace kalibrex::toolkit::win32 {

namespace {

constexpr char kFormClass[] = "KalibrexForm";
constexpr char kPanelClass[] = "KalibrexPanel";
// Names of window properties set with SetPropA, which keep per-window state beside the bound
// Control.
constexpr char kBaseProcProperty[] = "KalibrexBaseProc";
constexpr char kMinimisedProperty[] = "KalibrexMinimised";
constexpr char kFontProperty[] = "KalibrexFont";
// Child ids are given out one by one from here in Controls() order, so the third control created
// gets 102.
constexpr int kFirstControlId = 100;
// The open list leaves room for this many lines: with an itemHeight of 16 the window gains 128
// pixels.
constexpr int kDropDownLines = 8;

// Yields null for a window that was never bound (its user data is zero), so every caller checks
// the result.
Control* ControlOf(HWND window) { return reinterpret_cast<Control*>(GetWindowLongPtrA(window, GWLP_USERDATA)); }

HWND WindowOf(const Control& control) { return static_cast<HWND>(control.widget); }

// Links both ways: the window reaches the control through its user data, and the control reaches
// the window through widget. Only a raw pointer is stored, so the Control must outlive the window.
void Bind(HWND window, Control& control) {
  SetWindowLongPtrA(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(&control));
  control.widget = window;
}

bool IsButton(const Control& control) {
  return control.Kind() == ControlKind::Button || control.Kind() == ControlKind::GlyphButton;
}

// A notification from a child window: the person at the window chose a line or pressed a button.
void ChildCommand(HWND child, UINT code) {
  // lParam carries no child handle for commands that come from keys rather than from a control.
  Control* control = child ? ControlOf(child) : nullptr;
  if (!control) return;  // Enter and Escape, turned into IDOK and IDCANCEL by the dialog keys: nothing to do
  if (control->Kind() == ControlKind::ComboBox && code == CBN_SELCHANGE) {
    // CB_GETCURSEL gives the chosen line's index, or CB_ERR (-1) when no line is chosen; the value
    // is passed on as it comes.
    static_cast<ComboBox*>(control)->UserSelect(static_cast<int>(SendMessageA(child, CB_GETCURSEL, 0, 0)));
  } else if (IsButton(*control) && code == BN_CLICKED) {
    static_cast<Button*>(control)->UserClick();
  }
}

// Answers WM_CTLCOLORSTATIC, which labels and read-only edits send. An edit's named colour picks
// its background; every other control gets the button face.
LRESULT StaticColours(HDC dc, HWND child) {
  const Control* control = ControlOf(child);
  int colour = COLOR_BTNFACE;
  if (control && control->Kind() == ControlKind::Edit) {
    colour = SystemColourNamed(static_cast<const Edit*>(control)->color);
  }
  SetBkColor(dc, GetSysColor(colour));
  SetTextColor(dc, GetSysColor(COLOR_WINDOWTEXT));
  // GetSysColorBrush returns a brush the system owns, so nothing has to be deleted afterwards.
  return reinterpret_cast<LRESULT>(GetSysColorBrush(colour));
}

// Minimising the form minimises its owner, the application window, whose restoring brings the form back: a
// later start that finds the application window by its title then restores the whole program.
bool MinimiseToOwner(HWND form) {
  // A form built without an owner returns false here, and the caller lets the default minimise
  // run.
  HWND owner = GetWindow(form, GW_OWNER);
  if (!owner) return false;
  // The value only has to be non-null; RestoreFromOwner looks for this flag to show only forms
  // that this hiding put away.
  SetPropA(form, kMinimisedProperty, reinterpret_cast<HANDLE>(1));
  // The form is hidden before the owner minimises, so it does not linger or minimise on its own.
  ShowWindow(form, SW_HIDE);
  ShowWindow(owner, SW_MINIMIZE);
  return true;
}

// The window procedure of forms and panels: both hold controls and hear from them.
LRESULT CALLBACK ContainerProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  // self is null for messages that arrive during CreateWindowExA, before Bind. isForm is then
  // false and those messages fall through to DefWindowProcA.
  Control* self = ControlOf(window);
  const bool isForm = self && self->Kind() == ControlKind::Form;
  switch (message) {
    // HIWORD(wParam) is the notification code and lParam is the child's handle.
    case WM_COMMAND: ChildCommand(reinterpret_cast<HWND>(lParam), HIWORD(wParam)); return 0;
    case WM_DRAWITEM: {
      const auto* item = reinterpret_cast<const DRAWITEMSTRUCT*>(lParam);
      // Only glyph buttons are created owner-drawn, so they are the only ones that send this.
      // Returning TRUE tells the system the item is drawn.
      if (const Control* control = ControlOf(item->hwndItem)) {
        PaintGlyphButton(*item, *control);
        return TRUE;
      }
      break;
    }
    case WM_CTLCOLORSTATIC: return StaticColours(reinterpret_cast<HDC>(wParam), reinterpret_cast<HWND>(lParam));
    // A panel keeps its font, as the system's controls keep theirs.
    case WM_SETFONT:
      // The panel class has no storage of its own for a font, so the handle is kept as a window
      // property. LOWORD(lParam) is the caller's request to redraw.
      SetPropA(window, kFontProperty, reinterpret_cast<HANDLE>(wParam));
      if (LOWORD(lParam)) InvalidateRect(window, nullptr, TRUE);
      return 0;
    case WM_GETFONT: return reinterpret_cast<LRESULT>(GetPropA(window, kFontProperty));
    case WM_PAINT:
      // Forms are left to default painting with the class's button-face brush.
      if (self && self->Kind() == ControlKind::Panel) {
        PaintPanel(window, *self);
        return 0;
      }
      break;
    case WM_CLOSE:
      // The close box, Alt+F4 and the system menu's Close; inert while the system menu is removed.
      if (isForm) {
        // Returning 0 keeps DefWindowProcA from destroying the window; UserClose decides what
        // closing means.
        static_cast<Form*>(self)->UserClose();
        return 0;
      }
      break;
    case WM_SYSCOMMAND:
      // The low four bits of a WM_SYSCOMMAND code are used by the system, so they are masked off.
      // If there is no owner, the default minimise runs.
      if (isForm && (wParam & 0xFFF0) == SC_MINIMIZE && MinimiseToOwner(window)) return 0;
      break;
    default: break;
  }
  return DefWindowProcA(window, message, wParam, lParam);
}

// The edit control reports no clicks of its own: a button released over it is one.
LRESULT CALLBACK EditProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  // The original procedure handles every message first, so the edit deals with the release (caret,
  // capture) before the click is reported.
  auto base = reinterpret_cast<WNDPROC>(GetPropA(window, kBaseProcProperty));
  const LRESULT result = CallWindowProcA(base, window, message, wParam, lParam);
  if (message == WM_LBUTTONUP) {
    // The coordinates are read as signed shorts because a release outside the window can be
    // negative: a LOWORD of 0xFFFB becomes -5, which PtInRect then rejects.
    const POINT at{static_cast<short>(LOWORD(lParam)), static_cast<short>(HIWORD(lParam))};
    RECT client;
    GetClientRect(window, &client);
    if (PtInRect(&client, at)) {
      if (Control* control = ControlOf(window)) static_cast<Edit*>(control)->UserClick();
    }
  }
  return result;
}

void RegisterClasses() {
  // The function-local static runs the registration once per process. A failure is not retried and
  // its result is discarded.
  static const bool registered = [] {
    WNDCLASSEXA windowClass{};
    windowClass.cbSize = sizeof windowClass;
    windowClass.style = CS_HREDRAW | CS_VREDRAW;
    windowClass.lpfnWndProc = ContainerProc;
    windowClass.hInstance = GetModuleHandleA(nullptr);
    windowClass.hCursor = LoadCursor(nullptr, IDC_ARROW);
    // The Win32 convention for a class background taken from a system colour: the colour index
    // plus one.
    windowClass.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1);
    windowClass.hIcon = win32::ProgramIcon();
    windowClass.lpszClassName = kFormClass;
    const bool form = RegisterClassExA(&windowClass) != 0;
    // Panels share the procedure and background but have no icon.
    windowClass.hIcon = nullptr;
    windowClass.lpszClassName = kPanelClass;
    return form && RegisterClassExA(&windowClass) != 0;
  }();
  (void)registered;
}

// There is no sizing border, so the form cannot be resized by dragging. WS_CLIPCHILDREN keeps the
// form's painting off its children.
DWORD FrameStyle(const BorderIconSet& icons) {
  DWORD style = WS_CAPTION | WS_CLIPCHILDREN;
  if (icons.systemMenu) style |= WS_SYSMENU;
  if (icons.minimize) style |= WS_MINIMIZEBOX;
  if (icons.maximize) style |= WS_MAXIMIZEBOX;
  return style;
}

DWORD FrameExStyle(const Form& form) {
  // WS_EX_CONTROLPARENT lets Tab navigation enter child containers. WS_EX_APPWINDOW gives the
  // owned form its own taskbar button.
  DWORD exStyle = WS_EX_CONTROLPARENT | WS_EX_APPWINDOW;
  if (form.stayOnTop) exStyle |= WS_EX_TOPMOST;
  // The help button shows only where neither minimise nor maximise does.
  if (form.BorderIcons().help) exStyle |= WS_EX_CONTEXTHELP;
  return exStyle;
}

// A control goes into its panel only when that panel's window already exists. Because windows are
// made in Controls() order, a panel listed after its children leaves them on the form, as does any
// parent that is not a panel.
HWND ParentWindowOf(const Form& form, const Control& control) {
  const Control* parent = control.Parent();
  if (parent && parent != &form && parent->Kind() == ControlKind::Panel && parent->widget) return WindowOf(*parent);
  return WindowOf(form);
}

// A drop-down list is as tall as its open list; its closed field is made the layout's height.
void FitComboField(HWND combo, const ComboBox& control) {
  SendMessageA(combo, CB_SETITEMHEIGHT, 0, control.itemHeight);
  for (int attempt = 0; attempt < 2; ++attempt) {
    RECT outer;
    GetWindowRect(combo, &outer);
    const int difference = control.Height() - (outer.bottom - outer.top);
    if (difference == 0) return;
    const auto field = static_cast<int>(SendMessageA(combo, CB_GETITEMHEIGHT, static_cast<WPARAM>(-1), 0));
    SendMessageA(combo, CB_SETITEMHEIGHT, static_cast<WPARAM>(-1), std::max(1, field + difference));
  }
}

// Creates, binds, sets the font and finishes each kind of control. It returns nullptr for a Form
// and when creation fails, in which case the control is left unbound.
HWND MakeChild(Control& control, HWND parent, int id) {
  DWORD style = WS_CHILD | WS_CLIPSIBLINGS;
  DWORD exStyle = 0;
  const char* windowClass = nullptr;
  // For a combo box the created height includes the open list: 21 plus 8 lines of 16 gives 149.
  int height = control.Height();
  switch (control.Kind()) {
    case ControlKind::ComboBox:
      windowClass = "ComboBox";
      style |= CBS_DROPDOWNLIST | WS_VSCROLL | WS_TABSTOP;
      height += kDropDownLines * static_cast<ComboBox&>(control).itemHeight;
      break;
    case ControlKind::Panel:
      windowClass = kPanelClass;
      style |= WS_CLIPCHILDREN;
      exStyle |= WS_EX_CONTROLPARENT;
      break;
    case ControlKind::GlyphButton:
      windowClass = "Button";
      style |= BS_OWNERDRAW | WS_TABSTOP;
      break;
    case ControlKind::Button:
      windowClass = "Button";
      style |= BS_PUSHBUTTON | WS_TABSTOP;
      break;
    case ControlKind::Edit:
      windowClass = "Edit";
      // The program's edits are read-only; typing into one would have nowhere to go.
      style |= ES_READONLY | ES_AUTOHSCROLL | ES_LEFT;
      if (static_cast<Edit&>(control).tabStop) style |= WS_TABSTOP;
      exStyle |= WS_EX_CLIENTEDGE;
      break;
    case ControlKind::Label:
      windowClass = "Static";
      style |= SS_LEFT | SS_NOPREFIX;
      break;
    case ControlKind::ProgressBar: windowClass = PROGRESS_CLASSA; break;
    case ControlKind::StatusBar:
      windowClass = STATUSCLASSNAMEA;
      // Placed where the layout says, not docked by the common control itself.
      style |= CCS_NOPARENTALIGN | CCS_NORESIZE | CCS_NODIVIDER;
      break;
    case ControlKind::Form: return nullptr;
  }
  // Windows start with empty text and without WS_VISIBLE; BuildFormWindow's first mirroring fills
  // in text and visibility. The id is passed in the menu slot, as child windows expect.
  HWND window =
      CreateWindowExA(exStyle, windowClass, "", style, control.Left(), control.Top(), control.Width(), height, parent,
                      reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)), GetModuleHandleA(nullptr), nullptr);
  if (!window) return nullptr;
  Bind(window, control);
  // FALSE skips an immediate redraw, since the window is not shown yet.
  SendMessageA(window, WM_SETFONT, reinterpret_cast<WPARAM>(FontFor(control.font)), FALSE);
  switch (control.Kind()) {
    case ControlKind::ComboBox: FitComboField(window, static_cast<ComboBox&>(control)); break;
    case ControlKind::Edit:
      // The original procedure must be stored before the swap, because EditProc reads it on every
      // message, including any that the swap itself brings.
      SetPropA(window, kBaseProcProperty, reinterpret_cast<HANDLE>(GetWindowLongPtrA(window, GWLP_WNDPROC)));
      SetWindowLongPtrA(window, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(EditProc));
      break;
    // Simple mode makes the bar a single part, which the SB_SIMPLEID text in MirrorControl writes
    // to.
    case ControlKind::StatusBar: SendMessageA(window, SB_SIMPLE, TRUE, 0); break;
    default: break;
  }
  return window;
}

// A linear scan over all controls, so the raising loop in BuildFormWindow costs n² comparisons.
bool HoldsControls(const Form& form, const Control& control) {
  const auto& all = form.Controls();
  return std::any_of(all.begin(), all.end(), [&](const Control* c) { return c->Parent() == &control; });
}

// The properties a control of this kind shows, for the first sync after building.
std::vector<Property> ShownProperties(ControlKind kind) {
  switch (kind) {
    case ControlKind::ComboBox: return {Property::Items};
    case ControlKind::Edit: return {Property::Text};
    case ControlKind::ProgressBar: return {Property::Min};
    case ControlKind::StatusBar: return {Property::SimpleText};
    case ControlKind::Panel:
    case ControlKind::GlyphButton:
    case ControlKind::Button:
    case ControlKind::Label: return {Property::Caption};
    case ControlKind::Form: return {};
  }
  return {};
}

// Handles Visible, Enabled, Caption and BorderIcons; the form ignores every other property.
void MirrorForm(Form& form, Property property) {
  HWND window = WindowOf(form);
  switch (property) {
    case Property::Visible:
      // Any explicit change of visibility clears the minimised flag, so a later restore of the
      // owner does not act on it.
      RemovePropA(window, kMinimisedProperty);
      ShowWindow(window, form.Visible() ? SW_SHOW : SW_HIDE);
      break;
    case Property::Enabled: EnableWindow(window, form.Enabled()); break;
    case Property::Caption: SetWindowTextA(window, form.Caption().c_str()); break;
    case Property::BorderIcons: {
      // Only these three bits are replaced; the caption and every other style bit stay as they
      // are.
      constexpr DWORD kFrameBits = WS_SYSMENU | WS_MINIMIZEBOX | WS_MAXIMIZEBOX;
      const auto style = static_cast<DWORD>(GetWindowLongPtrA(window, GWL_STYLE));
      SetWindowLongPtrA(window, GWL_STYLE, (style & ~kFrameBits) | (FrameStyle(form.BorderIcons()) & kFrameBits));
      // The new frame bits take effect only after SWP_FRAMECHANGED makes the system recalculate
      // the frame.
      SetWindowPos(window, nullptr, 0, 0, 0, 0,
                   SWP_FRAMECHANGED | SWP_NOMOVE | SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
      break;
    }
    default: break;
  }
}

void MirrorControl(Control& control, Property property) {
  HWND window = WindowOf(control);
  switch (property) {
    // SW_SHOWNA shows a child without activating it.
    case Property::Visible: ShowWindow(window, control.Visible() ? SW_SHOWNA : SW_HIDE); break;
    case Property::Enabled:
      EnableWindow(window, control.Enabled());
      // PaintPanel picks the text colour from Enabled, so the panel is repainted to follow the
      // change.
      if (control.Kind() == ControlKind::Panel) InvalidateRect(window, nullptr, TRUE);
      break;
    case Property::Caption:
      // Combo boxes and edits show Items and Text instead of a caption.
      if (control.Kind() == ControlKind::ComboBox || control.Kind() == ControlKind::Edit) break;
      SetWindowTextA(window, control.Caption().c_str());
      InvalidateRect(window, nullptr, TRUE);
      break;
    case Property::Items:
    case Property::ItemIndex:
      if (control.Kind() == ControlKind::ComboBox) {
        const auto& combo = static_cast<ComboBox&>(control);
        if (property == Property::Items) {
          // The whole list is rebuilt. Without CBS_SORT, CB_ADDSTRING keeps the order of Items;
          // the selection is set afterwards, and an index of -1 clears it.
          SendMessageA(window, CB_RESETCONTENT, 0, 0);
          for (const std::string& line : combo.Items()) {
            SendMessageA(window, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(line.c_str()));
          }
        }
        SendMessageA(window, CB_SETCURSEL, static_cast<WPARAM>(combo.ItemIndex()), 0);
      }
      break;
    case Property::Text:
      if (control.Kind() == ControlKind::Edit) SetWindowTextA(window, static_cast<Edit&>(control).Text().c_str());
      break;
    case Property::Min:
    case Property::Max:
    case Property::Position:
      if (control.Kind() == ControlKind::ProgressBar) {
        const auto& bar = static_cast<ProgressBar&>(control);
        // The range never runs backwards and the position stays inside it: Min 0, Max -5 and
        // Position 7 give a range of 0 to 0 and a position of 0.
        const int low = bar.Min();
        const int high = std::max(bar.Max(), low);
        SendMessageA(window, PBM_SETRANGE32, static_cast<WPARAM>(low), static_cast<LPARAM>(high));
        SendMessageA(window, PBM_SETPOS, static_cast<WPARAM>(std::clamp(bar.Position(), low, high)), 0);
      }
      break;
    case Property::SimpleText:
      if (control.Kind() == ControlKind::StatusBar) {
        SendMessageA(window, SB_SETTEXTA, SB_SIMPLEID,
                     reinterpret_cast<LPARAM>(static_cast<StatusBar&>(control).SimpleText().c_str()));
      }
      break;
    default: break;
  }
}

// Uses the primary screen's size. Clamping to 0 keeps the top-left corner on screen: a 2000-wide
// window on a 1920-wide screen gets x = 0 rather than -40.
void PlaceCentred(HWND window, int width, int height) {
  const int screenWidth = GetSystemMetrics(SM_CXSCREEN);
  const int screenHeight = GetSystemMetrics(SM_CYSCREEN);
  SetWindowPos(window, nullptr, std::max(0, (screenWidth - width) / 2), std::max(0, (screenHeight - height) / 2), 0, 0,
               SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
}

// The frame's metrics decide the outer size; whatever they are, the client area is the layout's.
void FitClientArea(HWND window, const Form& form) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    RECT client, outer;
    GetClientRect(window, &client);
    GetWindowRect(window, &outer);
    const int dx = form.ClientWidth() - (client.right - client.left);
    const int dy = form.ClientHeight() - (client.bottom - client.top);
    if (dx == 0 && dy == 0) return;
    SetWindowPos(window, nullptr, 0, 0, outer.right - outer.left + dx, outer.bottom - outer.top + dy,
                 SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
  }
}

// Names longer than 63 characters are cut short, which none of the compared names are.
std::string ClassOf(HWND window) {
  char name[64] = {};
  GetClassNameA(window, name, sizeof name);
  return name;
}

// What the native window is, named as the toolkit names its kinds.
const char* KindShown(HWND window) {
  const std::string windowClass = ClassOf(window);
  const auto style = static_cast<DWORD>(GetWindowLongPtrA(window, GWL_STYLE));
  if (_stricmp(windowClass.c_str(), "ComboBox") == 0) return "ComboBox";
  if (windowClass == kPanelClass) return "Panel";
  if (_stricmp(windowClass.c_str(), "Button") == 0)
    return (style & BS_TYPEMASK) == BS_OWNERDRAW ? "GlyphButton" : "Button";
  if (_stricmp(windowClass.c_str(), "Edit") == 0) return "Edit";
  if (_stricmp(windowClass.c_str(), "Static") == 0) return "Label";
  if (_stricmp(windowClass.c_str(), PROGRESS_CLASSA) == 0) return "ProgressBar";
  if (_stricmp(windowClass.c_str(), STATUSCLASSNAMEA) == 0) return "StatusBar";
  return windowClass == kFormClass ? "Form" : "Unknown";
}

// The face a window's text is drawn with (where the wanted family is missing, the one put in its place), its
// character height and whether it is bold.
void FontShown(HWND window, LayoutRecord& record) {
  auto font = reinterpret_cast<HFONT>(SendMessageA(window, WM_GETFONT, 0, 0));
  if (!font) return;
  LOGFONTA wanted{};
  GetObjectA(font, sizeof wanted, &wanted);
  record.fontHeight = wanted.lfHeight < 0 ? -wanted.lfHeight : wanted.lfHeight;
  HDC dc = GetDC(window);
  // The DC's previous font is put back before ReleaseDC, so the DC is returned as it was received.
  HGDIOBJ previous = SelectObject(dc, font);
  char face[LF_FACESIZE] = {};
  GetTextFaceA(dc, sizeof face, face);
  TEXTMETRICA metrics{};
  GetTextMetricsA(dc, &metrics);
  SelectObject(dc, previous);
  ReleaseDC(window, dc);
  record.font = face;
  // FW_BOLD is 700; any weight at or above it counts as bold.
  record.bold = metrics.tmWeight >= FW_BOLD;
}

}  // namespace

// Does nothing unless the log is open, and skips controls that have no window.
void LogLayout(const Form& form) {
  UiLog& log = UiLog::Instance();
  if (!log.IsOpen()) return;
  for (const Control* control : form.Controls()) {
    HWND window = WindowOf(*control);
    if (!window) continue;
    LayoutRecord record;
    record.control = control->Name();
    record.kind = KindShown(window);
    HWND parent = GetParent(window);
    // The parent's name is found by matching window handles, and the form overrides the match. A
    // parent that is neither the form nor a control leaves the field at its default.
    for (const Control* c : form.Controls()) {
      if (c->widget == parent) record.parent = c->Name();
    }
    if (parent == WindowOf(form)) record.parent = form.Name();
    RECT box;
    GetWindowRect(window, &box);
    // Converts the screen rectangle, taken as two points, into the parent's client coordinates.
    MapWindowPoints(nullptr, parent, reinterpret_cast<POINT*>(&box), 2);
    record.left = box.left;
    record.top = box.top;
    record.width = box.right - box.left;
    record.height = box.bottom - box.top;
    // Lists and fields show their text, not a caption.
    if (record.kind != "ComboBox" && record.kind != "Edit") {
      char caption[256] = {};
      GetWindowTextA(window, caption, sizeof caption);
      record.caption = caption;
    }
    FontShown(window, record);
    record.enabled = IsWindowEnabled(window) != FALSE;
    // Reads the control's own WS_VISIBLE bit, so a control inside a hidden form or panel still
    // reports its own setting.
    record.visible = (GetWindowLongPtrA(window, GWL_STYLE) & WS_VISIBLE) != 0;
    log.Layout(record);
  }
}

// The frame is sized from the client size through AdjustWindowRectEx and then corrected by
// FitClientArea. Without WS_VISIBLE the form stays hidden until its Visible property is mirrored.
HWND BuildFormWindow(Form& form, HWND owner) {
  RegisterClasses();
  const DWORD style = FrameStyle(form.BorderIcons());
  const DWORD exStyle = FrameExStyle(form);
  RECT outer{0, 0, form.ClientWidth(), form.ClientHeight()};
  AdjustWindowRectEx(&outer, style, FALSE, exStyle);
  const int width = outer.right - outer.left;
  const int height = outer.bottom - outer.top;
  HWND window = CreateWindowExA(exStyle, kFormClass, form.Caption().c_str(), style, CW_USEDEFAULT, CW_USEDEFAULT, width,
                                height, owner, nullptr, GetModuleHandleA(nullptr), nullptr);
  if (!window) return nullptr;
  // Binding happens after creation, so messages sent during creation find no control.
  Bind(window, form);
  FitClientArea(window, form);
  if (form.screenCentre) {
    RECT placed;
    GetWindowRect(window, &placed);
    // Centring measures the window after FitClientArea, so it uses the final outer size.
    PlaceCentred(window, placed.right - placed.left, placed.bottom - placed.top);
  }

  const std::vector<Control*>& controls = form.Controls();
  int id = kFirstControlId;
  // Ids run 100, 101, and so on. A failed MakeChild leaves the control unbound, and the loops
  // below skip it.
  for (Control* control : controls) MakeChild(*control, ParentWindowOf(form, *control), id++);
  // A panel that holds controls lies above its plain siblings: this form lays such a panel over a caption
  // panel that is meant to show only while the holder is hidden.
  for (Control* control : controls) {
    if (control->widget && HoldsControls(form, *control)) {
      // HWND_TOP raises the panel only within its siblings' stacking order.
      SetWindowPos(WindowOf(*control), HWND_TOP, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
    }
  }
  for (Control* control : controls) {
    if (!control->widget) continue;
    // Visibility and enablement are mirrored first, then the content properties for the control's
    // kind.
    for (Property p : {Property::Visible, Property::Enabled}) MirrorControl(*control, p);
    for (Property p : ShownProperties(control->Kind())) MirrorControl(*control, p);
  }
  if (!form.Enabled()) EnableWindow(window, FALSE);
  return window;
}

// Does nothing before the window is built.
void MirrorProperty(Control& control, Property property) {
  if (!control.widget) return;
  if (control.Kind() == ControlKind::Form) {
    MirrorForm(static_cast<Form&>(control), property);
  } else {
    MirrorControl(control, property);
  }
}

// Acts only when minimising to the owner set the flag, and shows the form only if it is still
// meant to be visible.
void RestoreFromOwner(Form& form) {
  HWND window = WindowOf(form);
  if (!window || !GetPropA(window, kMinimisedProperty)) return;
  RemovePropA(window, kMinimisedProperty);
  if (form.Visible()) ShowWindow(window, SW_SHOW);
}

// GA_ROOT gives the top-level window, which is returned only if it is of the form class. Longer
// class names are cut to 31 characters and fail the comparison.
HWND FormWindowOf(HWND window) {
  HWND root = window ? GetAncestor(window, GA_ROOT) : nullptr;
  char name[32] = {};
  if (!root || !GetClassNameA(root, name, sizeof name) || std::strcmp(name, kFormClass) != 0) return nullptr;
  return root;
}

}  // namespace kalibrex::toolkit::win32
