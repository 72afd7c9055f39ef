#include "update/update_run.h"

#include "drive/command.h"
#include "drive/device_hold.h"
#include "drive/drive_commands.h"
#include "drive/enumeration.h"
#include "frontend/exit_codes.h"
#include "frontend/run_record.h"
#include "frontend/run_state.h"
#include "frontend/shared_routines.h"
#include "frontend/ui_hooks.h"
#include "package/model_family.h"
#include "package/package.h"
#include "platform/os/os.h"
#include "update/discovery.h"
#include "update/family_flows.h"

namespace kalibrex {

std::uint8_t RunTotal = 0;
std::uint8_t RunIndex = 0;
bool CurrentDriveShowsBootCode = false;

namespace {

bool g_runActive = false;

// Writes the package's patch bytes into page 7. A page whose read failed is never written back: the buffer
// would hold another command's bytes.
void ParameterPagePatch() {
  const std::uint8_t patch7 = PackageOption(kPagePatch7);
  const std::uint8_t patch6 = PackageOption(kPagePatch6);
  const std::uint8_t patch5 = PackageOption(kPagePatch5);
  if (patch7 != 0 && ReadParameterPage(kIdentityPage)) {
    TransferBuffer[7] = patch7;
    WriteParameterPage(kParameterPageLength, kIdentityPage);
  }
  if (!ReadParameterPage(kIdentityPage)) return;
  if (patch6 != 0 && patch6 != TransferBuffer[6]) TransferBuffer[6] = patch6;
  if (patch5 != 0 && patch5 != TransferBuffer[5]) TransferBuffer[5] = patch5;
  WriteParameterPage(kParameterPageLength, kIdentityPage);
}

bool FamilyLetterCheck() {
  if (CurrentDriveShowsBootCode || InModelGroupThree(PackageModelCode())) return true;
  if (DriveFamilyLetter == PackageFamilyLetter) return true;
  EndRun({.message = "FW does not match with device or does not select proper update FW !!",
          .exitCode = kExitNothingFits,
          .restoreSystemMenu = true,
          .caption = "Bexora",
          .informationIcon = true});
  return false;
}

bool RefreshDriveLine() {
  // The line shows only what the drive answered now, not the tail of a chunk sent before the commit.
  if (InquiryIntoClearedArea()) {
    ui::SetDriveLine(CurrentDevice, InquiryLineText());
    ui::SetSelectedDriveLine(CurrentDevice);
    return true;
  }
  WaitWithMessages(1000);
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (Inquiry(kInquiryLength)) return true;
  }
  EndRun({.message = "Flash may error, please close this window and restart your system!",
          .exitCode = kExitNothingFits,
          .restoreSystemMenu = true});
  return false;
}

// The drive's own values from discovery stand in for the last examined drive's.
void SelectQueuedDrive(std::uint8_t entry) {
  ui::SetSelectedDriveLine(entry);
  CurrentDevice = static_cast<std::uint8_t>(ui::SelectedDriveLine());
  if (entry < kDeviceListCapacity) {
    const DriveFacts& facts = DriveFactsOf[entry];
    CurrentDriveShowsBootCode = facts.showsBootCode;
    DriveFamilyLetter = facts.familyLetter;
    DriveVariant = facts.variant;
  }
}

// One drive, from selection to the refreshed line. False when the run is over.
bool UpdateOneDrive() {
  ui::SetProgressEnabled(true);
  SelectQueuedDrive(UpdateQueue[--UpdateQueueLength]);
  // The report names what ends this drive's update: its own failed command and its own message.
  RunRecord& record = TheRunRecord();
  record.message.clear();
  record.driveInProgress = CurrentDevice;
  LastFailedCommand = FailedCommand{};
  if (!CurrentDriveShowsBootCode) ParameterPagePatch();
  Inquiry(kInquiryLength);
  if (!FamilyLetterCheck()) return false;

  const int family = ModelFamilyOf(PackageModelCode());
  if (family == 0) {
    ReleaseDevice(CurrentDevice);
    ui::ShowMessage(kUnsupportedModelMessage);
    ExitCode = kExitNothingFits;
    // A hidden window would leave nothing to end the program.
    if (HideMainWindow) TerminateApplication();
    return false;
  }
  if (ImageKind != kImageKindContainer) DriveRecordOf(CurrentDevice).image = "raw image";
  if (!RunFamilyFlow(family)) return false;

  ReloadWait();
  ui::SetProgressPosition(ui::ProgressMax());
  ui::SetStatusText("Update Successful");
  if (!RefreshDriveLine()) return false;
  DriveRecord& drive = DriveRecordOf(CurrentDevice);
  drive.outcome = kOutcomeUpdated;
  drive.revisionAfter = RevisionOf(TransferBuffer, kInquiryLength);
  record.message.clear();
  record.driveInProgress = -1;
  // Its update has ended: the drive is other programs' again. (A failure lets it go with every other held drive
  // when the program ends.)
  ReleaseDevice(CurrentDevice);
  return true;
}

}  // namespace

void EndRun(const RunEnding& ending) {
  if (ending.exitCode) ExitCode = *ending.exitCode;
  if (ending.message) {
    ui::ShowMessage(*ending.message, ending.caption, ending.informationIcon ? ui::Icon::Information : ui::Icon::None);
  }
  if (ending.closeWindow) ui::CloseWindow();
  if (ending.restoreSystemMenu) RestoreSystemMenu();
  RecordDriveFailure(LastFailedCommand);
  TerminateApplication();
}

void AbortError911() {
  EndRun({.message = "Error 911!\nPlease contact your vendor!",
          .exitCode = kExitDownloadFailed,
          .restoreSystemMenu = true});
}

void AbortError972() {
  EndRun({.message = "Error 972!!!\nPlease contact your vendor immediately!",
          .exitCode = kExitNothingFits,
          .restoreSystemMenu = true});
}

bool UpdateRunActive() { return g_runActive; }

void ReloadWait() {
  LongCommandMode = false;
  ui::SetProgressPosition(ui::ProgressMax() * 4 / 5);
  while (!TestUnitReady() && SenseData[kSenseKeyByte] == kUnitAttention) {
  }
}

void RunUpdate() {
  if (g_runActive) return;
  g_runActive = true;
  ui::SetStartTimerEnabled(false);
  ui::SetStartTimerTag(0);
  if (HideMainWindow) ui::SetWindowVisible(false);
  ui::SetUpdateButtonEnabled(false);
  ui::SetExitButtonEnabled(false);
  RemoveSystemMenu();
  ui::SetRunTimerEnabled(true);
  if (UpdateQueueLength == 0) {
    EndRun({.message = kNoMatchMessage, .exitCode = kExitNothingFits});
    return;
  }
  RunTotal = UpdateQueueLength;
  for (RunIndex = 0; RunIndex < RunTotal; ++RunIndex) {
    // A stop request (SIGINT, SIGTERM) is honoured here, between drives: the drive being written has been
    // finished, and no further drive is started.
    if (const int signal = os::StopSignal(); signal != 0) {
      EndRun({.exitCode = StopExitCode(signal)});
      g_runActive = false;
      return;
    }
    if (!UpdateOneDrive()) {
      g_runActive = false;
      return;
    }
  }
  ui::SetRunTimerEnabled(false);
  ExitCode = 0;
  TerminateApplication();
  g_runActive = false;
}

void ResetUpdateRunState() {
  RunTotal = 0;
  RunIndex = 0;
  CurrentDriveShowsBootCode = false;
  g_runActive = false;
}

}  // namespace kalibrex
