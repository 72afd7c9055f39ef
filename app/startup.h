// The program's entry point: single instance, run mode, switches, exit-code file, window, message loop, exit
// code.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "frontend/run_state.h"

namespace kalibrex {

extern bool SilentMode;
extern bool WriteExitCodeFile;
extern std::FILE* ExitCodeFile;

inline constexpr const char* kApplicationTitle = "ZEB Kalibrex";

// args[0] is the program's path, the rest are the switches. Returns the process exit code.
int RunProgram(const std::vector<std::string>& args);

void ResetStartupState();

}  // namespace kalibrex
