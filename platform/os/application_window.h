// The window class of the application window that carries the title on Windows: a later start finds the
// running copy by this class and the title together, so that another program's window of the same title is
// never taken for it.
#pragma once

namespace kalibrex::os {

inline constexpr char kApplicationWindowClass[] = "KalibrexApplication";

}  // namespace kalibrex::os
