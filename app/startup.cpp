#include "app/startup.h"

namespace kalibrex {

bool SilentMode = false;
bool HideMainWindow = false;
bool WriteExitCodeFile = false;
std::FILE* ExitCodeFile = nullptr;
std::int32_t ExitCode = 0;

int RunProgram(const std::vector<std::string>&) { return ExitCode; }

void ResetStartupState() {}

}  // namespace kalibrex
