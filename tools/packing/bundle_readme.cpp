/*
 * Builds the user README by joining three sections: an intro naming the program, model and
 * version, a platform-specific "Running it" part, and an exit-code table. Each section writes '\n'
 * alone. UserReadme then converts the joined text once for the target, so no section should add
 * '\r' itself.
 */
#include "tools/packing/bundle_readme.h"

namespace kalibrex::pack {

namespace {

// The X client libraries the program's window uses, as Debian names their runtime packages.
constexpr const char* kWindowLibraryPackages =
    "libx11-6 libxext6 libxft2 libfontconfig1 libxinerama1 libxcursor1 libxfixes3 libxrender1";

// Linux text passes through unchanged. For Windows a '\r' goes before every '\n', so text that
// already held "\r\n" would end up with "\r\r\n".
std::string WithLineEnds(const std::string& text, ReadmeFor target) {
  if (target == ReadmeFor::Linux) return text;
  std::string out;
  for (char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

// The underline is program.size() + 23 '=' characters, and 23 is the length of ": drive firmware
// update". For a program named "upd", the 26-character title gets 26 '='.
std::string Intro(const ReadmeFacts& f) {
  return f.program + ": drive firmware update\n" + std::string(f.program.size() + 23, '=') +
         "\n"
         "\n"
         "This program updates the firmware of " +
         f.model + " CD/DVD drives to version " + f.version +
         ". It finds the drives,\n"
         "picks those this firmware fits, sends the firmware to each, lets the drive program it into its flash,\n"
         "waits for the drive to come back and reports the result.\n"
         "\n"
         "While it runs, do not switch off the computer, unplug the drive or end the program: a drive cut off in\n"
         "the middle of an update may no longer start. The program asks the computer not to sleep or shut down\n"
         "until it is done.\n"
         "\n";
}

// The platform part comes first: the Windows DLL and administrator start, or the Linux shared
// library, device access, the sg driver and the window libraries. The lines shared by both targets
// follow. silentByDefault picks which start sentence appears. The dry-run line names the simulated
// drive library of the target, and the exit-code path is added only when writesExitCodeFile is
// set.
std::string Starting(const ReadmeFacts& f, ReadmeFor target) {
  const bool windows = target == ReadmeFor::Windows;
  std::string text = "Running it\n----------\n\n";
  if (windows) {
    text += "Unpack the folder, keep wnaspi32.dll beside " + f.program +
            ", and start the program as administrator\n"
            "(right-click, \"Run as administrator\"). From a command prompt: " +
            f.program + " /s\n\n";
  } else {
    // The apt-get line lists the Debian package names from kWindowLibraryPackages, so changing
    // that constant changes what users are told to install.
    text +=
        "Unpack the folder and keep libaspi-sg.so beside the program (it reaches the drives), then:\n\n"
        "    ./" +
        f.program +
        "          with a desktop it opens its window; without one it reports in the terminal\n"
        "    ./" +
        f.program +
        " /s       the same, starting the update by itself\n\n"
        "The program needs read and write access to the drive's SCSI generic device (/dev/sg0, /dev/sg1, ...).\n"
        "Run it as root (sudo ./" +
        f.program +
        "), or as a member of the group that owns the device, on Debian and\n"
        "Ubuntu the cdrom group (sudo adduser \"$USER\" cdrom, then log out and in again). A drive the program\n"
        "does not list may be one it cannot open: ls -l /dev/sg* shows the owners. With no /dev/sg* at all,\n"
        "load the SCSI generic driver first: sudo modprobe sg\n\n"
        "With a display the program opens its window from libkalibrex-fltk.so (keep it beside the program too),\n"
        "which needs the X client libraries; every desktop has them. Without them, or without a display, the\n"
        "program runs in the terminal all the same. To get the window on a computer without a desktop:\n\n"
        "    sudo apt-get install " +
        std::string(kWindowLibraryPackages) + "\n\n";
  }
  // Only one of the two sentences appears, so a silent program never mentions an Update button.
  text += f.silentByDefault
              ? "This program starts the update by itself once it has found a drive the firmware fits.\n"
              : "Press Update to start. The switches /s, /au and /sm start the update by itself and hide the window.\n";
  text += "The switch /lfo writes the exit code to the file \"outfile\" in the current folder.\n";
  text += std::string("The switch --dry-run rehearses the update on the simulated drives (") +
          (windows ? "sim\\wnaspi32.dll" : "libaspi-sim.so") + ") without writing to any drive.\n";
  if (f.writesExitCodeFile) {
    text += windows ? "The exit code is also written to c:\\kv\\bin\\logs\\zvtExitCode.txt.\n"
                    : "The exit code is also written to ~/.local/share/kalibrex/drive_c/kv/bin/logs/zvtExitCode.txt.\n";
  }
  return text + "\n";
}

// One code per row; `lines` may hold line breaks, each continued under the text's column.
std::string ExitCodeRow(const char* code, const char* low8, const std::string& lines, ReadmeFor target) {
  // The head is four spaces, the code and, on Linux only, the low byte in brackets, padded to 16
  // columns: "    259 (3)" is 11 characters and gets 5 blanks. resize(16) would also cut a longer
  // head. Continuation lines start with 16 blanks, so they line up under the text.
  std::string head = std::string("    ") + code;
  if (target == ReadmeFor::Linux && *low8) head += std::string(" (") + low8 + ")";
  head.resize(16, ' ');
  std::string row = head;
  for (char c : lines) {
    row += c;
    if (c == '\n') row += std::string(16, ' ');
  }
  return row + "\n";
}

// The bracketed values are the codes modulo 256: 259 gives 3, 998 gives 230 and 999 gives 231.
// Codes below 256 pass an empty low8, so no brackets are shown.
std::string ExitCodes(ReadmeFor target) {
  std::string text = "Exit codes\n----------\n\n";
  if (target == ReadmeFor::Linux) {
    text += "Linux reports only the low 8 bits of a code (in brackets); the exit-code files hold the whole code.\n\n";
  }
  // Code 0 also covers the two cases where nothing was updated, so the row spells them out.
  text += ExitCodeRow("0", "",
                      "every drive was updated; also when another copy was already running (it was\n"
                      "brought forward), or when the exit-code folder could not be made (nothing was touched)",
                      target);
  text += ExitCodeRow("5", "", "the drive could not save the firmware", target);
  text += ExitCodeRow("259", "3",
                      "no drive found, none the firmware fits, a check failed, or the drive did not take\n"
                      "the firmware",
                      target);
  text += ExitCodeRow("998", "230", "the firmware this program carries cannot be used; no drive was touched", target);
  text += ExitCodeRow("999", "231", "sending the firmware to the drive failed", target);
  // Printed for both targets after the table, whichever codes it lists.
  text += "\nAfter any code but 0, contact the vendor who gave you this program before you try again.\n";
  return text;
}

}  // namespace

// Line ends are converted only after the three sections are joined, so every line of the text gets
// the same treatment.
std::string UserReadme(const ReadmeFacts& facts, ReadmeFor target) {
  return WithLineEnds(Intro(facts) + Starting(facts, target) + ExitCodes(target), target);
}

}  // namespace kalibrex::pack
