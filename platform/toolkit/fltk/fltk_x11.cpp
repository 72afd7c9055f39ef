#include "platform/toolkit/fltk/fltk_x11.h"

#include <FL/Fl.H>
#include <FL/Fl_Window.H>
#include <FL/x.H>

#include <cstdlib>

namespace kalibrex::toolkit::fltk {

namespace {

// EWMH and Motif constants (no header ships them).
constexpr long kNetWmStateAdd = 1;
constexpr long kSourceApplication = 1;
constexpr unsigned long kMwmHintsFunctions = 1;
constexpr unsigned long kMwmFuncAll = 1;  // with it set, the other bits name what is taken away
constexpr unsigned long kMwmFuncResize = 2;
constexpr unsigned long kMwmFuncMinimize = 8;
constexpr unsigned long kMwmFuncMaximize = 16;
constexpr unsigned long kMwmFuncClose = 32;

Atom AtomNamed(const char* name) { return XInternAtom(fl_display, name, False); }

void SendToRoot(Window xid, const char* messageType, long d0, long d1, long d2, long d3) {
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = xid;
  event.xclient.message_type = AtomNamed(messageType);
  event.xclient.format = 32;
  event.xclient.data.l[0] = d0;
  event.xclient.data.l[1] = d1;
  event.xclient.data.l[2] = d2;
  event.xclient.data.l[3] = d3;
  XSendEvent(fl_display, RootWindow(fl_display, fl_screen), False, SubstructureRedirectMask | SubstructureNotifyMask,
             &event);
}

bool g_displayLost = false;

// The X server went away (a dropped ssh -X, a stopped server). FLTK's own handler and Xlib's default would
// end the process, in the middle of a drive's flash; instead the display is marked lost, Xlib treats it as
// dead from here on (every later call returns at once), and the back-end goes on without a window.
int OnDisplayIoError(Display*) {
  g_displayLost = true;
  return 0;
}

void OnDisplayIoErrorExit(Display*, void*) { g_displayLost = true; }

}  // namespace

bool OpenDisplay() {
  if (fl_display) return true;
  Display* display = XOpenDisplay(nullptr);
  if (!display) return false;
  fl_open_display(display);
  XSetIOErrorHandler(OnDisplayIoError);
  XSetIOErrorExitHandler(display, OnDisplayIoErrorExit, nullptr);
  return true;
}

bool DisplayLost() { return g_displayLost; }

const char* DisplayName() {
  const char* name = std::getenv("DISPLAY");
  return name ? name : "";
}

void KeepAbove(Fl_Window& window) {
  const Window xid = fl_xid(&window);
  if (!xid) return;
  Atom above = AtomNamed("_NET_WM_STATE_ABOVE");
  // A window manager reads the property when it takes the window on, and listens only to the message once
  // the window is managed; right after show() either may be the case.
  XChangeProperty(fl_display, xid, AtomNamed("_NET_WM_STATE"), XA_ATOM, 32, PropModeReplace,
                  reinterpret_cast<unsigned char*>(&above), 1);
  SendToRoot(xid, "_NET_WM_STATE", kNetWmStateAdd, static_cast<long>(above), 0, kSourceApplication);
  XFlush(fl_display);
}

void SetFrameFunctions(Fl_Window& window, bool close, bool minimize) {
  const Window xid = fl_xid(&window);
  if (!xid) return;
  unsigned long hints[5] = {kMwmHintsFunctions, kMwmFuncAll | kMwmFuncResize | kMwmFuncMaximize, 0, 0, 0};
  if (!close) hints[1] |= kMwmFuncClose;
  if (!minimize) hints[1] |= kMwmFuncMinimize;
  const Atom motifHints = AtomNamed("_MOTIF_WM_HINTS");
  XChangeProperty(fl_display, xid, motifHints, motifHints, 32, PropModeReplace, reinterpret_cast<unsigned char*>(hints),
                  5);
  XFlush(fl_display);
}

void BringForward(Fl_Window& window) {
  if (!window.shown()) return;
  window.show();  // on a shown window: map (de-iconify) and raise
  SendToRoot(fl_xid(&window), "_NET_ACTIVE_WINDOW", kSourceApplication, CurrentTime, 0, 0);
  XFlush(fl_display);
}

}  // namespace kalibrex::toolkit::fltk
