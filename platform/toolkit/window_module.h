// The window back-end as a module: a shared library that the program loads only when it wants a window, so
// that the program starts, and runs in a terminal, on a computer without the window's libraries (X on Linux).
//
// PORTING: a window module exports one C function named kWindowModuleEntry, of type WindowModuleEntry. The
// program passes kWindowModuleInterface; the module returns a new back-end that the program owns, or nullptr
// when it was built for another interface. The module calls the program's toolkit and os units (the program
// exports them to it, see cmake/window-host.dynlist) and is never unloaded.
#pragma once

#include "platform/toolkit/backend.h"

namespace kalibrex::toolkit {

// Changes whenever backend.h, controls.h or anything else the module shares with the program changes.
constexpr int kWindowModuleInterface = 1;
inline constexpr const char* kWindowModuleEntry = "KalibrexCreateWindowBackend";
using WindowModuleEntry = Backend* (*)(int interfaceVersion);

}  // namespace kalibrex::toolkit
