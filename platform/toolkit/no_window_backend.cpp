// Built instead of a window back-end when the build has none (FLTK not installed): the terminal only.
#include "platform/toolkit/backend.h"

namespace kalibrex::toolkit {

std::unique_ptr<Backend> CreateWindowBackend() { return nullptr; }

const char* WindowBackendName() { return ""; }

bool DisplayAvailable() { return false; }

}  // namespace kalibrex::toolkit
