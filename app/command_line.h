// The options beside the slash switches: whole arguments that begin with "--". The slash switches keep their
// meaning and are read by start-up as before; the arguments that belong to an option are no switches.
#pragma once

#include <string>
#include <vector>

namespace kalibrex {

struct ProgramOptions {
  bool help = false;
  bool version = false;
  bool list = false;
  bool dryRun = false;
  std::string reportPath;  // --report FILE; empty: no report
  std::string twinPath;    // --twin FILE (with --dry-run); empty: the twin is not kept
  // The dry run's own child: an update rehearsed on the simulated layer against a twin, silent and unseen.
  bool rehearse = false;
  // The arguments start-up reads as slash switches: args[0] and every argument that no option took.
  std::vector<std::string> switches;
  std::string error;  // set when the command line cannot be used
};

ProgramOptions ParseProgramOptions(const std::vector<std::string>& args);

// The text of --help.
std::string HelpText(const std::string& programName);

// Exit code of a command line the program cannot use: nothing was done.
inline constexpr int kExitUsage = 2;

}  // namespace kalibrex
