// The Windows headers as the Win32 back-end uses them. Their MessageBox macro would rename the application
// object's own MessageBox in every file that includes both, so it goes.
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
// windows.h first: commctrl.h relies on it.
#include <commctrl.h>

#undef MessageBox

namespace kalibrex::toolkit::win32 {

// The program's own icon (resource 1 of the executable), or the system's application icon without it.
inline HICON ProgramIcon() {
  HICON icon = LoadIconA(GetModuleHandleA(nullptr), MAKEINTRESOURCEA(1));
  return icon ? icon : LoadIcon(nullptr, IDI_APPLICATION);
}

}  // namespace kalibrex::toolkit::win32
