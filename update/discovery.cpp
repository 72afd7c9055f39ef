#include "update/discovery.h"

#include <cstring>
#include <string>

#include "drive/command.h"
#include "drive/device_hold.h"
#include "drive/drive_commands.h"
#include "frontend/exit_codes.h"
#include "frontend/run_record.h"
#include "frontend/run_state.h"
#include "frontend/shared_routines.h"
#include "frontend/ui_hooks.h"
#include "package/container.h"
#include "package/drive_identity.h"
#include "package/model_family.h"
#include "package/package.h"
#include "package/package_sanity.h"
#include "platform/sim-drive/hex.h"
#include "update/update_run.h"
#include "update/working_values.h"

namespace kalibrex {

std::uint8_t UpdateQueue[kUpdateQueueCapacity] = {};
std::uint8_t UpdateQueueLength = 0;
bool BootModeFound = false;
char PackageFamilyLetter = 0;
char DriveFamilyLetter = 0;
std::uint8_t DriveVariant = 0;
DriveFacts DriveFactsOf[kDeviceListCapacity] = {};
bool DiscoveryLooksOnly = false;

namespace {

constexpr int kNoDevice = -1;

char UpperAscii(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

bool BufferHolds(std::uint32_t at, const char* text) {
  return std::memcmp(TransferBuffer + at, text, std::strlen(text)) == 0;
}

void Queue(std::uint8_t device) {
  if (UpdateQueueLength < kUpdateQueueCapacity) UpdateQueue[UpdateQueueLength++] = device;
  DriveRecordOf(device).queued = true;
}

std::string HexBytes(const std::uint8_t* bytes, std::size_t count) { return sim_drive::ToHex({bytes, count}); }

std::string DriveName(std::uint8_t device) {
  const DriveRecord& record = DriveRecordOf(device);
  std::string name = record.device;
  if (record.answered) name += " (" + record.vendor + " " + record.product + " " + record.revisionBefore + ")";
  return name;
}

// A drive the package does not fit: recorded for the report and --list, and said at a terminal.
void LeaveOut(std::uint8_t device, const std::string& why) {
  DriveRecord& record = DriveRecordOf(device);
  record.outcome = kOutcomeNotFitting;
  record.reason = why;
  ui::Notice("drive " + DriveName(device) + " is left out: " + why);
}

// Drives the selection never came to.
void SkipFrom(std::uint8_t first, const std::string& why) {
  for (std::uint8_t device = first; device < DeviceCount; ++device) {
    DriveRecord& record = DriveRecordOf(device);
    if (!record.queued && record.outcome.empty()) record.reason = why;
  }
}

std::string NoAnswerLine(std::uint8_t device) {
  const std::uint32_t id = DeviceList[device];
  return "(no answer from the drive at adapter " + std::to_string(id >> 8) + ", target " + std::to_string(id & 0xFF) +
         ")";
}

// A queue left empty means the package fits no drive; a hidden window would then wait for nobody.
void EndSelectionWithEmptyQueue() {
  if (UpdateQueueLength != 0) return;
  ui::Notice("no drive fits this package (model " + PackageModelCode() + ", version " + PackageTargetVersion() +
             "): nothing to update");
  ExitCode = kExitNothingFits;
  if (HideMainWindow) TerminateApplication();
}

// The program as built carries an empty block; only a copy stamped by the vendor's tool carries a package.
constexpr const char* kNoPackageStamped =
    "This program carries no firmware package: none has been stamped into it, so it updates no drive.\n"
    "kalibrex-pack stamps a package into a copy of the program; see kalibrex-pack(1).";

bool PackageIsUsable() {
  if (PackageIsBlank()) {
    ui::ShowMessage(kNoPackageStamped);
    ExitCode = kExitBadPackage;
    TerminateApplication();
    return false;
  }
  std::string problem;
  const PackageFault fault = CheckPackage(problem);
  if (fault == PackageFault::None) return true;
  ui::ShowMessage("The firmware package in this program cannot be used: " + problem + ".\nPlease contact your vendor!");
  // Zeros where firmware should be end like the checksum failure they would otherwise slip past.
  ExitCode = fault == PackageFault::OnlyZeros ? kExitNothingFits : kExitBadPackage;
  TerminateApplication();
  return false;
}

// The package's identity for the drive whose identity is in DriveIdentity; false when no container segment
// fits it.
bool FindPackageIdentity(std::uint8_t identity[6], std::uint8_t repairSource[6]) {
  if (ImageKind != kImageKindContainer) {
    RawIdentityTriplet(identity);
    std::memcpy(repairSource, identity, 6);
    return true;
  }
  if (!SelectSegment(1) && !SelectSegment(2)) return false;
  // A damaged drive identity is repaired with the identity of the segment that matched it: the drive is then
  // flashed with that segment's image, so any other identity would mark it as hardware it is not.
  const std::uint32_t position = CurrentSegment().IdentityPosition;
  for (std::uint32_t i = 0; i < 6; ++i) identity[i] = ImageByte(position + i);
  std::memcpy(repairSource, identity, 6);
  return true;
}

enum class Examined { Queued, Skipped, SelectionOver };

// Steps 2 to 10 of the selection for one drive that does not show its boot code.
Examined ExamineDrive(std::uint8_t device) {
  if (!ReadDriveInfo()) {
    LeaveOut(device, "its drive information (ReadDriveInfo) cannot be read");
    return Examined::Skipped;
  }
  DriveFamilyLetter = static_cast<char>(TransferBuffer[kDriveInfoFamilyLetter]);
  DriveVariant = static_cast<std::uint8_t>(TransferBuffer[kDriveInfoVariant] - 0x30);
  DriveFactsOf[device].familyLetter = DriveFamilyLetter;
  DriveFactsOf[device].variant = DriveVariant;

  Inquiry(kInquiryLength);
  if (!InModelGroupThree(PackageModelCode()) && DriveFamilyLetter != PackageFamilyLetter) {
    LeaveOut(device, std::string("a drive of another family: its family letter '") + DriveFamilyLetter +
                         "' is not the package's '" + PackageFamilyLetter + "'");
    return Examined::Skipped;
  }
  if (!ProbeVendorSupport(0)) {
    DriveRecordOf(device).outcome = kOutcomeNotFitting;
    DriveRecordOf(device).reason = "it refused the vendor probe in the selection, which ends there";
    SkipFrom(static_cast<std::uint8_t>(device + 1), "the selection ended at an earlier drive's refused vendor probe");
    ui::ShowMessage("NOT support ZEB vendor-unique command!");
    return Examined::SelectionOver;
  }
  // Without the page the drive's identity is unknown, and writing stale buffer bytes back would damage it.
  if (!ReadParameterPage(kIdentityPage)) {
    LeaveOut(device, "its parameter page 7 cannot be read");
    return Examined::Skipped;
  }
  std::uint8_t drive[6];
  std::memcpy(drive, TransferBuffer + kPageTripletStart, 6);
  DriveIdentity[0] = drive[0];
  DriveIdentity[1] = drive[2];
  DriveIdentity[2] = drive[4];

  std::uint8_t package[6];
  std::uint8_t repair[6];
  if (!FindPackageIdentity(package, repair)) {
    LeaveOut(device, "its identity " + HexBytes(drive, 6) + " fits neither segment of the package's container");
    SkipFrom(static_cast<std::uint8_t>(device + 1), "the selection ended at an earlier drive that fits no segment");
    ui::Notice("the package's container has no segment for drive " + DriveName(device) + ": nothing is updated");
    ExitCode = kExitNothingFits;
    TerminateApplication();
    return Examined::SelectionOver;
  }
  if (IsValidTriplet(drive) && IsValidTriplet(package)) {
    const bool same = package[0] == drive[0] && package[2] == drive[2] && package[4] == drive[4];
    if (!same) {
      LeaveOut(device, "its identity " + HexBytes(drive, 6) + " is not the package's " + HexBytes(package, 6));
      return Examined::Skipped;
    }
    Queue(device);
    return Examined::Queued;
  }
  // Looking only, the drive is judged but its page is left as it is.
  if (DiscoveryLooksOnly) {
    DriveRecordOf(device).reason = "its damaged identity " + HexBytes(drive, 6) + " would be repaired";
  } else if (IsValidTriplet(repair)) {
    // The page just read still lies in the buffer: only the six identity bytes change.
    std::memcpy(TransferBuffer + kPageTripletStart, repair, 6);
    WriteParameterPage(kParameterPageLength, kIdentityPage);
  }
  Queue(device);
  return Examined::Queued;
}

}  // namespace

std::string InquiryLineText() {
  const auto* first = reinterpret_cast<const char*>(TransferBuffer + kInquiryLineStart);
  return std::string(first, strnlen(first, kInquiryLineLength));
}

bool InquiryIntoClearedArea() {
  std::memset(TransferBuffer, 0, kInquiryLength);
  return Inquiry(kInquiryLength);
}

void RunDiscovery() {
  const std::string model = PackageModelCode();

  // A: values the first command needs, the image kind, and the drives.
  CommandTimeout = DecodePackageConfig().CommandTimeout;
  DetectImageKind();
  if (!PackageIsUsable()) return;
  PackageFamilyLetter = UpperAscii(static_cast<char>(PackageConfigBytes()[0]));
  EnumerateAspiDevices();
  RunRecord& record = TheRunRecord();
  for (std::uint8_t device = 0; device < DeviceCount; ++device) {
    DriveRecordOf(device).address = DeviceList[device];
    DriveRecordOf(device).device = DeviceName(device);
  }
  record.drivesPastCapacity = DevicesPastCapacity;
  if (DevicesPastCapacity != 0) {
    ui::Notice(std::to_string(DevicesPastCapacity) + " more CD/DVD drive(s) found past the eighth are ignored");
  }
  if (DeviceCount == 0) {
    // A layer that could not be used has already said why on its one line (and the report carries it).
    if (AspiLayerError().empty()) {
      ui::Notice("no CD/DVD drive found");
    } else {
      TheRunRecord().message = "no CD/DVD drive found: no usable drive layer";
    }
    ui::SetDriveListVisible(false);
    ui::SetButtonPanelVisible(false);
    ExitCode = kExitNothingFits;
    TerminateApplication();
    return;
  }

  // B: a line per drive, and the boot test on the drive's own answer.
  int preselected = kNoDevice;
  const bool safeMarker = BootCodeShowsAsSafe(model);
  for (std::uint8_t device = 0; device < DeviceCount; ++device) {
    CurrentDevice = device;
    // Cleared, the area cannot give a drive that answers short, or not at all, the previous drive's text, and
    // above all not its boot marker, which would queue it untested.
    const bool answered = InquiryIntoClearedArea();
    // Every drive gets a line so that line k stays drive k for the run.
    ui::AddDriveLine(answered ? InquiryLineText() : NoAnswerLine(device));
    DriveRecordOf(device).answered = answered;
    if (answered) RecordInquiryFields(DriveRecordOf(device), TransferBuffer, kInquiryLength);
    const bool bootCode = answered && (safeMarker ? BufferHolds(kInquiryProductSafeStart, "SAFE")
                                                  : BufferHolds(kInquiryRevisionStart, "BOOT"));
    if (bootCode) {
      BootModeFound = true;
      DriveFactsOf[device].showsBootCode = true;
      preselected = device;
    }
  }

  // C: the vendor probe.
  for (std::uint8_t device = 0; device < DeviceCount; ++device) {
    CurrentDevice = device;
    if (ProbeVendorSupport(0)) preselected = device;
  }

  // D: nothing recognized.
  if (preselected == kNoDevice) {
    for (std::uint8_t device = 0; device < DeviceCount; ++device) {
      DriveRecordOf(device).outcome = kOutcomeNotFitting;
      DriveRecordOf(device).reason = "it neither accepts the vendor probe nor shows its boot code";
    }
    ui::Notice("no drive accepts this package's vendor commands or shows its boot code: none fits");
    CurrentDevice = 0;
    ui::SetSelectedDriveLine(0);
    ExitCode = kExitNothingFits;
    TerminateApplication();
    return;
  }

  // E.
  ui::SetSelectedDriveLine(preselected);
  ui::SetButtonPanelVisible(true);
  const PackageConfigValues config = DecodePackageConfig();
  DownloadStart = config.DownloadStart;
  DownloadLength = config.DownloadLength;
  ChunkSize = config.ChunkSize;
  IdentityOffset = config.IdentityOffset;

  // A model code of no family has no download flow: decide it before the selection or the run writes a page.
  if (ModelFamilyOf(model) == 0) {
    SkipFrom(0, "the package's model " + model + " belongs to no family, so no flow can flash it");
    ui::ShowMessage(kUnsupportedModelMessage);
    ExitCode = kExitNothingFits;
    TerminateApplication();
    return;
  }

  // F: the selection. Drives that show their boot code are queued untested; the others are examined.
  for (std::uint8_t device = 0; device < DeviceCount; ++device) {
    CurrentDevice = device;
    // From here on the drive may be written (its identity repaired, then its update): it gets one writer from
    // the reads that decide about it to the end of its update. A drive someone else holds is sent nothing; the
    // layer has said why.
    // Looking only (--list, a dry run's capture), nothing is written and nothing is held.
    if (!DiscoveryLooksOnly && HoldDevice(device) == HoldResult::Refused) {
      DriveRecordOf(device).reason = "another program holds it: " + HoldRefusalReason(device);
      continue;
    }
    if (DriveFactsOf[device].showsBootCode) {
      Queue(device);
      DriveRecordOf(device).reason = "it shows its boot code: queued without tests";
      continue;
    }
    const Examined examined = ExamineDrive(device);
    // A drive left out was only read: it is not kept from other programs.
    if (examined != Examined::Queued && !DiscoveryLooksOnly) ReleaseDevice(device);
    if (examined == Examined::SelectionOver) {
      EndSelectionWithEmptyQueue();
      return;
    }
  }

  // G.
  ui::SetStartTimerEnabled(true);
  EndSelectionWithEmptyQueue();
}

void ResetDiscoveryState() {
  std::memset(UpdateQueue, 0, sizeof UpdateQueue);
  UpdateQueueLength = 0;
  BootModeFound = false;
  PackageFamilyLetter = 0;
  DriveFamilyLetter = 0;
  DriveVariant = 0;
  for (DriveFacts& facts : DriveFactsOf) facts = DriveFacts{};
  DiscoveryLooksOnly = false;
}

}  // namespace kalibrex
