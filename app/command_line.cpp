/*
 * Splits the argument list into double-dash options and everything else, which is kept in order as
 * slash switches for start-up. It walks the arguments once and stops at the first unknown or
 * incomplete option, with the message in error. It then checks how the options found combine.
 * HelpText builds the usage text from the program name on its own.
 */
#include "app/command_line.h"

namespace kalibrex {

namespace {

constexpr const char* kRehearseOption = "--rehearse";

}  // namespace

ProgramOptions ParseProgramOptions(const std::vector<std::string>& args) {
  ProgramOptions options;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // args[0] is the program's own path, whatever it looks like.
    if (i == 0 || arg.rfind("--", 0) != 0) {
      options.switches.push_back(arg);
      continue;
    }
    if (arg == "--help") {
      options.help = true;
    } else if (arg == "--version") {
      options.version = true;
    } else if (arg == "--list") {
      options.list = true;
    } else if (arg == "--dry-run") {
      options.dryRun = true;
    } else if (arg == kRehearseOption) {
      options.rehearse = true;
    } else if (arg == "--report" || arg == "--twin") {
      // The next argument is taken whatever it looks like: "--report --list" sets reportPath to
      // "--list". Only a missing or empty name is refused, and the options found so far are
      // returned with error set.
      if (i + 1 >= args.size() || args[i + 1].empty()) {
        options.error = arg + " needs a file name";
        return options;
      }
      (arg == "--report" ? options.reportPath : options.twinPath) = args[++i];
    } else {
      options.error = "unknown option " + arg;
      return options;
    }
  }
  // Only the first broken rule is reported, in this order. --help and --version are not checked
  // against the other options.
  if (options.list && options.dryRun) {
    options.error = "--list and --dry-run cannot be combined";
  } else if (!options.twinPath.empty() && !options.dryRun) {
    options.error = "--twin goes with --dry-run";
  } else if (options.rehearse && (options.list || options.dryRun)) {
    options.error = "--rehearse stands alone";
  }
  return options;
}

// The program name is spliced into each usage line, e.g. "kalibrex" gives "Usage: kalibrex [/s |
// /au | /sm] ...". --rehearse is not listed.
std::string HelpText(const std::string& programName) {
  return "Usage: " + programName +
         " [/s | /au | /sm] [/lfo] [--report FILE]\n"
         "       " +
         programName +
         " --list [--report FILE]\n"
         "       " +
         programName +
         " --dry-run [--twin FILE] [--report FILE]\n"
         "       " +
         programName +
         " --help | --version\n"
         "\n"
         "Updates the firmware of the CD/DVD drives that the package carried by this program fits.\n"
         "\n"
         "Switches (any case):\n"
         "  /s, /au, /sm     silent: no window, the update starts by itself\n"
         "  /lfo             write the exit code to the file \"outfile\" in the working directory\n"
         "\n"
         "Options:\n"
         "  --list           list every drive the program sees and whether the package fits it, then end\n"
         "                   (sends only commands that read; exit 0 when a drive fits, 259 otherwise)\n"
         "  --dry-run        capture each drive's answers with the same reading commands as --list, rehearse\n"
         "                   the whole update on the simulated layer against that twin, print the plan per\n"
         "                   drive and end with the exit code the update would end with (nothing is written\n"
         "                   to a drive)\n"
         "  --twin FILE      with --dry-run: keep the captured twin (a scenario of the simulated drive) in FILE\n"
         "  --report FILE    write a JSON report of the run to FILE at every ending\n"
         "  --help           print this text and end\n"
         "  --version        print the program's version and its package's model and version, and end\n"
         "\n"
         "Exit codes: 0 all queued drives updated (--list: a drive fits); 5 the closing WRITE BUFFER failed;\n"
         "259 no drive, none fits, or a check, commit or version check failed; 998 the package cannot be used;\n"
         "999 a download command failed; 2 a command line the program cannot use (nothing was done).\n";
}

}  // namespace kalibrex
