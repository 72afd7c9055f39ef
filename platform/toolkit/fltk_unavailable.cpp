// Built instead of the FLTK back-end when FLTK is not installed.
#include "platform/toolkit/backend.h"

namespace kalibrex::toolkit {

std::unique_ptr<Backend> CreateFltkBackend() { return nullptr; }

}  // namespace kalibrex::toolkit
