#include "platform/aspi-spti/aspi_spti_layer.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/aspi-spti/spti_discovery.h"
#include "platform/aspi-spti/spti_execute.h"
#include "platform/aspi-spti/spti_hold.h"
#include "platform/aspi-spti/spti_messages.h"
#include "platform/aspi/aspi_records.h"
#include "platform/aspi/entry_guard.h"
#include "platform/aspi/layer_requests.h"

namespace kalibrex::aspi_spti {
namespace {

using namespace kalibrex::aspi;

struct Drive {
  OpticalDrive found;
  std::string label;

  // One command at a time per drive, as Windows itself does on one handle; guards the handle.
  std::mutex command_mutex;
  DeviceHandle handle = 0;
  bool open = false;
  // Held for this process alone (SC_KX_HOLD_DEVICE), with what the hold took on `handle`. A held drive that went
  // away lost its hold with its handle: it takes no command until the hold is given back.
  bool held = false;
  bool hold_lost = false;
  HoldState hold;

  // Guarded by the layer's mutex.
  std::uint32_t timeout_half_seconds = kDefaultTimeoutHalfSeconds;
  unsigned told = 0;  // Trouble bits already told
};

struct LayerState {
  std::mutex mutex;
  // Taking the back-end here builds it before this state, so it is still alive when ~LayerState closes drives.
  SptiPlatform* platform = &HostSptiPlatform();
  bool discovered = false;
  std::vector<std::unique_ptr<Drive>> drives;

  ~LayerState() { Forget(); }

  void Forget() {
    for (const auto& drive : drives) {
      if (!drive->open) continue;
      ReleaseHold(*platform, drive->handle, drive->hold);
      platform->Close(drive->handle);
    }
    drives.clear();
    discovered = false;
  }
};

LayerState& State() {
  static LayerState state;
  return state;
}

// Called with the mutex held.
void DiscoverOnce(LayerState& state) {
  if (state.discovered) return;
  state.discovered = true;
  for (OpticalDrive& found : FindOpticalDrives(*state.platform)) {
    if (state.drives.size() == kMaxLayerDrives) break;
    auto drive = std::make_unique<Drive>();
    drive->label = DriveLabel(found);
    drive->found = std::move(found);
    state.drives.push_back(std::move(drive));
  }
}

// The drive at an address, or nullptr with the status that says why not.
Drive* FindDrive(LayerState& state, std::uint8_t adapter, std::uint8_t target, std::uint8_t lun, std::uint8_t& status) {
  status = AddressStatus(state.drives.size(), adapter, target, lun);
  return status == SS_COMP ? state.drives[target].get() : nullptr;
}

std::uint8_t HostAdapterInquiry(SRB_HAInquiry& srb) {
  LayerState& state = State();
  std::lock_guard lock(state.mutex);
  DiscoverOnce(state);
  return AnswerHostAdapterInquiry(srb, state.drives.size(), "KALIBREX SPTI", "WIN32 PASSTHRU");
}

std::uint8_t GetDeviceType(SRB_GDEVBlock& srb) {
  LayerState& state = State();
  std::lock_guard lock(state.mutex);
  DiscoverOnce(state);
  return AnswerDeviceType(srb, state.drives.size());
}

std::uint8_t GetSetTimeouts(SRB_GetSetTimeouts& srb) {
  LayerState& state = State();
  std::lock_guard lock(state.mutex);
  DiscoverOnce(state);
  std::uint8_t status = SS_COMP;
  Drive* drive = FindDrive(state, srb.SRB_HaId, srb.SRB_Target, srb.SRB_Lun, status);
  if (drive == nullptr) return status;
  return AnswerTimeouts(srb, drive->timeout_half_seconds);
}

// Runs a request that completes inside the call; SRB_Status is stored last, after every other field it fills.
template <class Record, class Handler>
std::uint8_t Complete(void* srb, Handler handler) {
  Record& record = *static_cast<Record*>(srb);
  const std::uint8_t status = handler(record);
  StoreSrbStatus(record.SRB_Status, status);
  return status;
}

bool FirstTimeTold(Drive& drive, Trouble trouble) {
  LayerState& state = State();
  std::lock_guard lock(state.mutex);
  const auto bit = static_cast<unsigned>(trouble);
  if ((drive.told & bit) != 0) return false;
  drive.told |= bit;
  return true;
}

// Called with the drive's command mutex held. 0, or the Windows error of the open.
std::uint32_t OpenForCommands(Drive& drive, SptiPlatform& platform) {
  if (drive.open) return 0;
  const std::uint32_t error = platform.Open(drive.found.path, Access::kReadWrite, drive.handle);
  drive.open = error == 0;
  return error;
}

// Tells the user once per drive and cause, and hands back the message's first line for SRB_Reason.
std::string TellTrouble(SptiPlatform& platform, Drive& drive, Trouble trouble, std::uint32_t error) {
  const std::string message = TroubleMessage(trouble, drive.label, error);
  if (FirstTimeTold(drive, trouble)) platform.Tell(message);
  return message.substr(0, message.find('\n'));
}

// ---- holding a drive ----

std::uint8_t HoldDevice(SRB_KxHoldDevice& srb) {
  LayerState& state = State();
  Drive* drive = nullptr;
  SptiPlatform* platform = nullptr;
  std::uint8_t status = SS_COMP;
  srb.SRB_Reason[0] = '\0';
  {
    std::lock_guard lock(state.mutex);
    DiscoverOnce(state);
    drive = FindDrive(state, srb.SRB_HaId, srb.SRB_Target, srb.SRB_Lun, status);
    platform = state.platform;
  }
  if (drive == nullptr) return status;

  std::string reason;
  {
    std::lock_guard lock(drive->command_mutex);
    if (srb.SRB_Hold == 0) {
      if (drive->open) ReleaseHold(*platform, drive->handle, drive->hold);
      drive->held = false;
      drive->hold_lost = false;
      return SS_COMP;
    }
    if (drive->held) return SS_COMP;
    std::uint32_t error = OpenForCommands(*drive, *platform);
    Trouble trouble = error != 0 ? OpenTrouble(error) : Trouble::kNone;
    if (error == 0) {
      error = TakeHold(*platform, drive->handle, drive->hold);
      // Refused by whoever has the volume or the drive: the same words as a drive another program keeps open.
      if (error != 0) trouble = Trouble::kHeldByOtherProgram;
    }
    drive->held = error == 0;
    if (drive->held) return SS_COMP;
    reason = TellTrouble(*platform, *drive, trouble, error);
  }
  const std::size_t length = std::min(reason.size(), sizeof srb.SRB_Reason - 1);
  std::memcpy(srb.SRB_Reason, reason.data(), length);
  srb.SRB_Reason[length] = '\0';
  return SS_ERR;
}

// ---- execute requests ----

using PostProcedure = void (*)(SRB_ExecSCSICmd*);

// Everything a worker needs, taken while the layer's mutex was held. What the notification needs is copied out of
// the record: once SRB_Status is stored the record belongs to the program again.
struct Job {
  SRB_ExecSCSICmd* srb = nullptr;
  Drive* drive = nullptr;
  SptiPlatform* platform = nullptr;
  std::uint32_t timeout_seconds = 0;
  std::uint8_t notify = 0;  // SRB_POSTING, SRB_EVENT_NOTIFY or 0
  void* post = nullptr;     // SRB_PostProc
};

std::uint8_t Carry(const Job& job) {
  Drive& drive = *job.drive;
  SRB_ExecSCSICmd& srb = *job.srb;
  SptiPlatform& platform = *job.platform;
  std::uint8_t status = SS_ERR;
  std::uint32_t error = 0;
  Trouble trouble = Trouble::kNone;
  {
    std::lock_guard lock(drive.command_mutex);
    if (drive.hold_lost) {
      // Opened afresh it would be shared with everyone again: a held drive that went away stays out of reach.
      error = kErrorDeviceRemoved;
      status = ApplyWindowsError(error, srb);
    } else if (!drive.open) {
      error = OpenForCommands(drive, platform);
      if (!drive.open) {
        trouble = OpenTrouble(error);
        status = ApplyWindowsError(error, srb);
      }
    }
    if (drive.open && !drive.hold_lost) {
      AlignedData data(TransferLength(srb));
      PassThroughBlock block = BuildPassThrough(srb, drive.found.address, job.timeout_seconds, data);
      std::uint32_t returned = 0;
      error = platform.Control(drive.handle, kIoctlScsiPassThroughDirect, &block, sizeof block, &block, sizeof block,
                               returned);
      if (error == 0) {
        status = ApplyOutcome(block, data, srb);
      } else {
        status = ApplyWindowsError(error, srb);
        trouble = CommandTrouble(error);
        // A handle to a drive that has gone stays dead; a later command opens the drive afresh.
        if (trouble == Trouble::kRemoved) {
          platform.Close(drive.handle);
          drive.open = false;
          drive.hold_lost = drive.held;
          drive.held = false;
          drive.hold = HoldState{};
        }
      }
    }
  }
  // Told before the request completes, so that the program cannot end before the user has read it.
  if (trouble != Trouble::kNone) TellTrouble(platform, drive, trouble, error);
  return status;
}

// The worker's whole work, so that nothing thrown (a failed allocation, say) ends the program mid-update: the
// request then fails, and whoever waits for it is told as always.
void RunJob(void* context) {
  const std::unique_ptr<Job> job(static_cast<Job*>(context));
  const std::uint8_t status = static_cast<std::uint8_t>(
      GuardEntry("kalibrex", "SendASPI32Command", nullptr, SS_ERR, [&job] { return std::uint32_t{Carry(*job)}; }));
  StoreSrbStatus(job->srb->SRB_Status, status);
  if (job->notify == SRB_POSTING) {
    reinterpret_cast<PostProcedure>(job->post)(job->srb);
  } else if (job->notify == SRB_EVENT_NOTIFY) {
    job->platform->SignalEvent(job->post);
  }
}

std::uint8_t NameDevice(SRB_KxDeviceName& srb) {
  LayerState& state = State();
  std::lock_guard lock(state.mutex);
  DiscoverOnce(state);
  std::uint8_t status = SS_COMP;
  const Drive* drive = FindDrive(state, srb.SRB_HaId, srb.SRB_Target, srb.SRB_Lun, status);
  if (drive == nullptr) return status;
  std::snprintf(srb.SRB_Name, sizeof srb.SRB_Name, "%s", drive->found.path.c_str());
  return SS_COMP;
}

// Returns SS_PENDING for an accepted request, or the final status of a refused one (stored, nobody notified).
std::uint8_t ExecuteCommand(SRB_ExecSCSICmd& srb) {
  LayerState& state = State();
  auto job = std::make_unique<Job>();
  {
    std::lock_guard lock(state.mutex);
    DiscoverOnce(state);
    std::uint8_t status = SS_COMP;
    Drive* drive = FindDrive(state, srb.SRB_HaId, srb.SRB_Target, srb.SRB_Lun, status);
    if (drive == nullptr) return Complete<SRB_ExecSCSICmd>(&srb, [&](auto&) { return status; });
    // Refused before anything is allocated for it: more than a drive command's length fields can say.
    if (!HasSendableShape(srb) || TransferLength(srb) > kMaxTransferLength) {
      return Complete<SRB_ExecSCSICmd>(&srb, ApplyNotSent);
    }
    // Both ways of being told at once, or a way without its procedure or event, cannot be honoured.
    job->notify = srb.SRB_Flags & (SRB_POSTING | SRB_EVENT_NOTIFY);
    job->post = srb.SRB_PostProc;
    if (job->notify == (SRB_POSTING | SRB_EVENT_NOTIFY) || (job->notify != 0 && job->post == nullptr)) {
      return Complete<SRB_ExecSCSICmd>(&srb, [](auto&) { return SS_INVALID_SRB; });
    }
    job->srb = &srb;
    job->drive = drive;
    job->platform = state.platform;
    job->timeout_seconds = TimeoutSeconds(drive->timeout_half_seconds, kDefaultTimeoutHalfSeconds);
  }
  // Pending before the worker can possibly finish.
  StoreSrbStatus(srb.SRB_Status, SS_PENDING);
  SptiPlatform& platform = *job->platform;
  Job* handed = job.release();
  // Without a worker the request is carried out here; the program sees it complete at its first poll.
  if (!platform.StartWorker(RunJob, handed)) RunJob(handed);
  return SS_PENDING;
}

}  // namespace

void InstallPlatformForTests(SptiPlatform* platform) {
  LayerState& state = State();
  std::lock_guard lock(state.mutex);
  state.Forget();
  state.platform = platform != nullptr ? platform : &HostSptiPlatform();
}

}  // namespace kalibrex::aspi_spti

extern "C" std::uint32_t GetASPI32SupportInfo() {
  using namespace kalibrex::aspi;
  return GuardEntry("kalibrex", "GetASPI32SupportInfo", nullptr, std::uint32_t{SS_ERR} << 8, [] {
    auto& state = kalibrex::aspi_spti::State();
    std::lock_guard lock(state.mutex);
    kalibrex::aspi_spti::DiscoverOnce(state);
    const std::uint32_t adapters = state.drives.empty() ? 0 : 1;
    return (std::uint32_t{SS_COMP} << 8) | adapters;
  });
}

extern "C" std::uint32_t SendASPI32Command(void* srb) {
  using namespace kalibrex::aspi;
  using namespace kalibrex::aspi_spti;
  if (srb == nullptr) return SS_ERR;
  return GuardEntry("kalibrex", "SendASPI32Command", srb, SS_ERR, [srb]() -> std::uint32_t {
    // Read through a byte pointer: the caller's object is one of the records, not an SRB_Header.
    switch (static_cast<const std::uint8_t*>(srb)[0]) {
      case SC_HA_INQUIRY: return Complete<SRB_HAInquiry>(srb, HostAdapterInquiry);
      case SC_GET_DEV_TYPE: return Complete<SRB_GDEVBlock>(srb, GetDeviceType);
      case SC_GETSET_TIMEOUTS: return Complete<SRB_GetSetTimeouts>(srb, GetSetTimeouts);
      case SC_KX_HOLD_DEVICE: return Complete<SRB_KxHoldDevice>(srb, HoldDevice);
      case SC_KX_DEVICE_NAME: return Complete<SRB_KxDeviceName>(srb, NameDevice);
      case SC_EXEC_SCSI_CMD: return ExecuteCommand(*static_cast<SRB_ExecSCSICmd*>(srb));
      default: return Complete<SRB_Header>(srb, [](SRB_Header&) { return SS_INVALID_CMD; });
    }
  });
}
