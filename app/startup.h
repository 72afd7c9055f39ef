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
// This process is a dry run's rehearsal: the simulated layer, no exit-code files, no single-instance check.
extern bool Rehearsal;

inline constexpr const char* kApplicationTitle = "ZEB Kalibrex";

// args[0] is the program's path, the rest are the switches and the "--" options. Returns the process exit code.
int RunProgram(const std::vector<std::string>& args);

void ResetStartupState();

}  // namespace kalibrex
