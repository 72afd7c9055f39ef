/*
 * Prints a command's error and, for usage errors, a pointer to its help text, then returns the
 * exit code unchanged.
 */
#include "tools/packing/pack_commands.h"

#include <cstdio>

namespace kalibrex::pack {

int Fail(const char* command, const std::string& message, int code) {
  std::fprintf(stderr, "kalibrex-pack %s: %s\n", command, message.c_str());
  if (code == kExitUsage) std::fprintf(stderr, "(kalibrex-pack %s --help shows the usage)\n", command);
  return code;
}

}  // namespace kalibrex::pack
