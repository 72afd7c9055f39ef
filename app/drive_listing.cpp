/*
 * Runs discovery once in look-only mode behind a reading transport. It then prints one line per
 * drive in the run record, with its identity and whether the package fits. A count of drives past
 * the eighth follows, and when none fits the reason goes to stderr. The exit code follows from
 * whether any drive was queued.
 */
#include "app/drive_listing.h"

#include <cstdio>
#include <string>

#include "app/startup.h"
#include "drive/aspi_transport.h"
#include "drive/command.h"
#include "drive/enumeration.h"
#include "drive/reading_transport.h"
#include "frontend/exit_codes.h"
#include "frontend/run_record.h"
#include "frontend/run_state.h"
#include "platform/os/os.h"
#include "platform/toolkit/printable_text.h"
#include "update/discovery.h"

namespace kalibrex {

namespace {

std::string Verdict(const DriveRecord& drive) {
  // A queued drive is one the package fits; its reason, when set, is shown after "fits".
  if (drive.queued) return drive.reason.empty() ? "fits" : "fits: " + drive.reason;
  if (drive.outcome == kOutcomeNotFitting) return "does not fit: " + drive.reason;
  return "not examined: " + (drive.reason.empty() ? std::string("the selection did not come to it") : drive.reason);
}

std::string Printable(const std::string& text) { return toolkit::Printable(text); }

}  // namespace

std::int32_t RunDriveListing() {
  // Refuses while another copy runs, before any drive command is sent.
  if (os::FindAndActivateRunningCopy(kApplicationTitle)) {
    TheRunRecord().message = "another copy of the program is running and may be writing to drives: nothing listed";
    std::fprintf(stderr, "kalibrex: %s\n", TheRunRecord().message.c_str());
    return kExitNothingFits;
  }
  // Discovery decides as for an update, but only reading commands reach a drive and nothing is written.
  ReadingTransport reading(TheAspiTransport(), nullptr);
  // The reading transport is installed before RunDiscovery and removed again before the library is
  // released. Then no command can go out through a layer that has been let go.
  InstallTransport(&reading);
  DiscoveryLooksOnly = true;
  RunDiscovery();
  InstallTransport(nullptr);
  ReleaseAspiLibrary();

  bool anyFits = false;
  for (const DriveRecord& drive : TheRunRecord().drives) {
    anyFits = anyFits || drive.queued;
    const std::string identity =
        drive.answered ? drive.vendor + " | " + drive.product + " | " + drive.revisionBefore : "(no INQUIRY answer)";
    std::printf("%s: %s: %s\n", Printable(drive.device).c_str(), Printable(identity).c_str(),
                Printable(Verdict(drive)).c_str());
  }
  if (TheRunRecord().drivesPastCapacity != 0) {
    std::printf("%u more CD/DVD drive(s) past the eighth: not listed, the program handles eight\n",
                TheRunRecord().drivesPastCapacity);
  }
  std::fflush(stdout);
  if (!anyFits) {
    // Why nothing fits, as the update would have said it (its box or its line).
    const std::string& why = TheRunRecord().message;
    std::fprintf(stderr, "kalibrex: %s\n", why.empty() ? "no drive fits this package" : Printable(why).c_str());
    std::fflush(stderr);
  }
  // A package that cannot be used keeps its own exit code over the fits/none verdict.
  if (ExitCode == kExitBadPackage) return ExitCode;
  ExitCode = anyFits ? kExitAllDone : kExitNothingFits;
  return ExitCode;
}

}  // namespace kalibrex
