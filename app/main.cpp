#include <string>
#include <vector>

#include "app/startup.h"
#include "platform/os/os.h"

int main(int argc, char** argv) {
  // Before anything else, and before any thread exists: every thread inherits the blocked signals.
  kalibrex::os::SetUpSignals();
  std::vector<std::string> args(argv, argv + argc);
  return kalibrex::RunProgram(args);
}
