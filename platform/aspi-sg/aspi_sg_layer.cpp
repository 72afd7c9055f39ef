#include "platform/aspi-sg/aspi_sg_layer.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/aspi-sg/sg_discovery.h"
#include "platform/aspi-sg/sg_execute.h"
#include "platform/aspi-sg/sg_open_message.h"
#include "platform/aspi/aspi_records.h"
#include "platform/aspi/entry_guard.h"
#include "platform/aspi/layer_requests.h"
#include "platform/sim-drive/transcript.h"

namespace kalibrex::aspi_sg {
namespace {

using namespace kalibrex::aspi;

// Room for descriptor-format sense as well; only the first bytes reach SenseArea.
constexpr std::uint8_t kSenseBufferSize = 64;

// Static initialisation runs in the thread that loads the library: the transcript's "on_worker" compares with it.
const std::thread::id kLoaderThread = std::this_thread::get_id();

struct Drive {
  std::string name;  // "sg1"
  std::string node;  // "/dev/sg1"
  int fd = -1;       // shared, or exclusive while held
  std::uint32_t timeout_half_seconds = kDefaultTimeoutHalfSeconds;
  bool open_failure_said = false;
  bool send_failure_said = false;
  bool block_failure_said = false;
  // While held (SC_KX_HOLD_DEVICE): fd is the exclusive descriptor, the block device is claimed, and the
  // kernel's media-change polling of it is paused, its old value kept to be written back.
  bool held = false;
  int block_fd = -1;
  std::string poll_attribute;
  std::optional<std::string> poll_restore;
};

// The sysfs attribute that sets how often the kernel polls a block device for media changes (0: never).
std::string PollAttribute(const std::string& root, const std::string& block) {
  return root + "/block/" + block + "/events_poll_msecs";
}

// Lets a held drive go: the block device unclaimed, the exclusive descriptor closed (the next command opens the
// node shared again), polling as it was. Polling comes back last: setting it makes the kernel check the drive at
// once, and that check belongs after this program's last command.
void Release(SgPlatform& platform, Drive& drive) {
  if (!drive.held) return;
  drive.held = false;
  if (drive.block_fd >= 0) platform.Close(drive.block_fd);
  drive.block_fd = -1;
  if (drive.fd >= 0) platform.Close(drive.fd);
  drive.fd = -1;
  if (drive.poll_restore) platform.WriteAttribute(drive.poll_attribute, *drive.poll_restore);
  drive.poll_restore.reset();
}

// Pauses the kernel's media-change polling of a block device, keeping the old value to restore. The kernel's own
// polling commands would otherwise come between a download's chunks.
void PausePolling(SgPlatform& platform, Drive& drive, const std::string& attribute) {
  drive.poll_attribute = attribute;
  std::string old;
  if (platform.ReadAttribute(attribute, old) && old != "0" && platform.WriteAttribute(attribute, "0")) {
    drive.poll_restore = old;
  }
}

struct LayerState {
  std::mutex mutex;
  // Taking the back-end here builds it before this state, so it is still alive when ~LayerState closes drives.
  SgPlatform* platform = &LinuxSgPlatform();
  bool discovered = false;
  std::vector<Drive> drives;
  // The same line format as the simulated layer's, so that a run on real drives can be set beside one on
  // simulated drives.
  sim_drive::Transcript transcript;

  // Also at the process's normal end when the program never released its drives: polling is given back.
  ~LayerState() { Forget(); }

  void Forget() {
    for (Drive& drive : drives) {
      Release(*platform, drive);
      if (drive.fd >= 0) platform->Close(drive.fd);
    }
    drives.clear();
    discovered = false;
    transcript.Close();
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
  const std::string transcript = state.platform->TranscriptPath();
  if (!state.transcript.Open(transcript)) {
    state.platform->Warn("kalibrex: cannot open the transcript " + transcript + "; going on without it");
  }
  const std::string root = state.platform->SysfsRoot();
  const auto names = FindOpticalNodes(root);
  if (!names) {
    state.platform->Warn("kalibrex: no SCSI generic devices (" + root +
                         "/class/scsi_generic is missing); load the driver with: modprobe sg");
    return;
  }
  for (const std::string& name : *names) {
    if (state.drives.size() == kMaxLayerDrives) break;
    Drive drive;
    drive.name = name;
    drive.node = "/dev/" + name;
    state.drives.push_back(std::move(drive));
  }
}

// The drive at an address, or nullptr with the status that says why not.
Drive* FindDrive(LayerState& state, std::uint8_t adapter, std::uint8_t target, std::uint8_t lun, std::uint8_t& status) {
  status = AddressStatus(state.drives.size(), adapter, target, lun);
  return status == SS_COMP ? &state.drives[target] : nullptr;
}

bool EnsureOpen(LayerState& state, Drive& drive) {
  if (drive.fd >= 0) return true;
  const int result = state.platform->Open(drive.node);
  if (result >= 0) {
    drive.fd = result;
    return true;
  }
  // Once per drive: the system sends several commands to a drive, and one line says all there is to say.
  if (!drive.open_failure_said) {
    drive.open_failure_said = true;
    state.platform->Warn(OpenFailureMessage(drive.node, -result, state.platform->GroupOf(drive.node)));
  }
  return false;
}

std::uint8_t HostAdapterInquiry(SRB_HAInquiry& srb) {
  LayerState& state = State();
  std::lock_guard lock(state.mutex);
  DiscoverOnce(state);
  return AnswerHostAdapterInquiry(srb, state.drives.size(), "KALIBREX SG", "LINUX SG");
}

std::uint8_t LoggedHostAdapterInquiry(SRB_HAInquiry& srb) {
  const std::uint8_t status = HostAdapterInquiry(srb);
  State().transcript.HaInquiry(srb.SRB_HaId, status);
  return status;
}

std::uint8_t GetDeviceType(SRB_GDEVBlock& srb) {
  LayerState& state = State();
  std::lock_guard lock(state.mutex);
  DiscoverOnce(state);
  return AnswerDeviceType(srb, state.drives.size());
}

std::uint8_t LoggedGetDeviceType(SRB_GDEVBlock& srb) {
  const std::uint8_t status = GetDeviceType(srb);
  State().transcript.GetDevType(srb.SRB_HaId, srb.SRB_Target, srb.SRB_Lun, status, srb.SRB_DeviceType);
  return status;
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

std::uint8_t LoggedGetSetTimeouts(SRB_GetSetTimeouts& srb) {
  // Packed fields are read by value: the record's layout leaves them unaligned.
  const std::uint32_t asked = srb.SRB_Timeout;
  const std::uint8_t status = GetSetTimeouts(srb);
  const bool set = (srb.SRB_Flags & SRB_DIR_IN) == 0;
  const std::uint32_t read_back = srb.SRB_Timeout;
  State().transcript.Timeouts(set, srb.SRB_HaId, srb.SRB_Target, srb.SRB_Lun, set ? asked : read_back, status);
  return status;
}

// Makes this process the drive's only user. False, with nothing held and the user told why, when someone else
// uses it. Called with the mutex held.
bool Hold(LayerState& state, Drive& drive, std::string& reason) {
  SgPlatform& platform = *state.platform;
  // The driver grants an exclusive open only to the node's sole user: the layer's own shared descriptor goes
  // first.
  if (drive.fd >= 0) platform.Close(drive.fd);
  drive.fd = -1;
  const int fd = platform.OpenExclusive(drive.node);
  if (fd < 0) {
    reason = OpenFailureMessage(drive.node, -fd, platform.GroupOf(drive.node));
    if (!drive.open_failure_said) {
      drive.open_failure_said = true;
      platform.Warn(reason);
    }
    return false;
  }
  const std::string root = platform.SysfsRoot();
  const std::optional<std::string> block = FindBlockDevice(root, drive.name);
  int block_fd = -1;
  if (block) {
    // Polling first: setting it makes the kernel check the drive at once, and the claim's open waits for that
    // check (and makes its own), so the kernel's commands are over before the hold answers.
    PausePolling(platform, drive, PollAttribute(root, *block));
    const std::string block_node = "/dev/" + *block;
    block_fd = platform.ClaimBlockDevice(block_node);
    if (block_fd == -EBUSY) {
      platform.Close(fd);
      if (drive.poll_restore) platform.WriteAttribute(drive.poll_attribute, *drive.poll_restore);
      drive.poll_restore.reset();
      reason = "kalibrex: " + block_node + " (" + drive.node +
               ") is mounted or held by another program; unmount or close it and try again";
      if (!drive.block_failure_said) {
        drive.block_failure_said = true;
        platform.Warn(reason);
      }
      return false;
    }
    // Without the claim (no node, no right to it) the drive still has one writer; only a mount is not kept out.
    if (block_fd < 0 && block_fd != -ENOENT && !drive.block_failure_said) {
      drive.block_failure_said = true;
      platform.Warn("kalibrex: cannot claim " + block_node + " for the update (" + std::strerror(-block_fd) +
                    "); do not mount a disc in " + drive.node + " meanwhile");
    }
  }
  drive.fd = fd;
  drive.block_fd = block_fd;
  drive.held = true;
  return true;
}

std::uint8_t HoldDevice(SRB_KxHoldDevice& srb) {
  std::memset(srb.SRB_Reason, 0, sizeof srb.SRB_Reason);
  LayerState& state = State();
  std::lock_guard lock(state.mutex);
  DiscoverOnce(state);
  std::uint8_t status = SS_COMP;
  Drive* drive = FindDrive(state, srb.SRB_HaId, srb.SRB_Target, srb.SRB_Lun, status);
  if (drive == nullptr) return status;
  if (srb.SRB_Hold == 0) {
    Release(*state.platform, *drive);
    return SS_COMP;
  }
  if (drive->held) return SS_COMP;
  std::string reason;
  if (Hold(state, *drive, reason)) return SS_COMP;
  std::memcpy(srb.SRB_Reason, reason.data(), std::min(reason.size(), sizeof srb.SRB_Reason - 1));
  return SS_ERR;
}

std::uint8_t LoggedHoldDevice(SRB_KxHoldDevice& srb) {
  const std::uint8_t status = HoldDevice(srb);
  State().transcript.HoldDevice(srb.SRB_HaId, srb.SRB_Target, srb.SRB_Lun, srb.SRB_Hold != 0, status);
  return status;
}

// Says once per drive why the SG_IO request itself failed: the command never reached the drive.
void SaySendFailure(LayerState& state, Drive& drive, int error) {
  std::lock_guard lock(state.mutex);
  if (drive.send_failure_said) return;
  drive.send_failure_said = true;
  state.platform->Warn(SendFailureMessage(drive.node, error));
}

std::uint8_t SendToDrive(SRB_ExecSCSICmd& srb, std::uint32_t& moved, std::uint8_t& sense_key) {
  LayerState& state = State();
  SgPlatform* platform = nullptr;
  Drive* drive = nullptr;
  int fd = -1;
  std::uint32_t timeout_ms = 0;
  {
    std::lock_guard lock(state.mutex);
    DiscoverOnce(state);
    std::uint8_t status = SS_COMP;
    drive = FindDrive(state, srb.SRB_HaId, srb.SRB_Target, srb.SRB_Lun, status);
    if (drive == nullptr) return status;
    if (!IsSendable(srb) || !EnsureOpen(state, *drive)) return ApplyNotSent(srb);
    platform = state.platform;
    fd = drive->fd;
    timeout_ms = TimeoutMs(drive->timeout_half_seconds, kDefaultTimeoutHalfSeconds);
  }
  // The lock is not held across the command: a flash can take minutes, and other requests need not wait.
  //
  // An answer comes in through a buffer of the layer's own and only the bytes the drive sent are copied on: the
  // kernel hands back the whole transfer length, so a short answer would otherwise overwrite the rest of the
  // caller's buffer, which must stay as it was.
  const bool data_in = (srb.SRB_Flags & SRB_DIR_IN) != 0 && srb.SRB_BufLen != 0;
  std::vector<std::uint8_t> answer(data_in ? srb.SRB_BufLen : 0);
  std::uint8_t sense[kSenseBufferSize] = {};
  sg_io_hdr_t io = BuildSgIo(srb, data_in ? answer.data() : srb.SRB_BufPointer, timeout_ms, sense, sizeof(sense));
  if (const int result = platform->SgIo(fd, io); result != 0) {
    SaySendFailure(state, *drive, -result);
    return ApplyNotSent(srb);
  }
  moved = MovedBytes(io);
  if (data_in && moved != 0) std::memcpy(srb.SRB_BufPointer, answer.data(), moved);
  const std::uint8_t status = ApplyOutcome(io, sense, sizeof(sense), srb);
  const std::size_t sense_written =
      std::min<std::size_t>({io.sb_len_wr, sizeof(sense), srb.SRB_SenseLen, sizeof(srb.SenseArea)});
  if (sense_written > 2) sense_key = srb.SenseArea[2];
  return status;
}

std::uint8_t ExecuteCommand(SRB_ExecSCSICmd& srb) {
  std::uint32_t moved = 0;
  std::uint8_t sense_key = 0;
  const std::uint8_t status = SendToDrive(srb, moved, sense_key);
  sim_drive::ExecLine line;
  line.ha = srb.SRB_HaId;
  line.target = srb.SRB_Target;
  line.lun = srb.SRB_Lun;
  std::memcpy(line.cdb.data(), srb.CDBByte, line.cdb.size());
  line.flags = srb.SRB_Flags;
  line.buf_len = srb.SRB_BufLen;
  if (moved != 0) line.data = std::span<const std::uint8_t>(srb.SRB_BufPointer, moved);
  line.status = status;
  line.sense_key = sense_key;
  line.on_worker = std::this_thread::get_id() != kLoaderThread;
  State().transcript.Exec(line);
  return status;
}

std::uint8_t NameDevice(SRB_KxDeviceName& srb) {
  LayerState& state = State();
  std::lock_guard lock(state.mutex);
  DiscoverOnce(state);
  std::uint8_t status = SS_COMP;
  const Drive* drive = FindDrive(state, srb.SRB_HaId, srb.SRB_Target, srb.SRB_Lun, status);
  if (drive == nullptr) return status;
  std::snprintf(srb.SRB_Name, sizeof srb.SRB_Name, "%s", drive->node.c_str());
  return SS_COMP;
}

// Runs a request to completion; SRB_Status is stored last, after every other field the request fills.
template <class Record, class Handler>
std::uint8_t Complete(void* srb, Handler handler) {
  Record& record = *static_cast<Record*>(srb);
  const std::uint8_t status = handler(record);
  StoreSrbStatus(record.SRB_Status, status);
  return status;
}

}  // namespace

void InstallPlatformForTests(SgPlatform* platform) {
  LayerState& state = State();
  std::lock_guard lock(state.mutex);
  state.Forget();
  state.platform = platform != nullptr ? platform : &LinuxSgPlatform();
}

}  // namespace kalibrex::aspi_sg

extern "C" std::uint32_t GetASPI32SupportInfo() {
  using namespace kalibrex::aspi;
  // A layer that failed reports itself unusable, with no adapters.
  return GuardEntry("kalibrex", "GetASPI32SupportInfo", nullptr, std::uint32_t{SS_ERR} << 8, [] {
    auto& state = kalibrex::aspi_sg::State();
    std::lock_guard lock(state.mutex);
    kalibrex::aspi_sg::DiscoverOnce(state);
    const std::uint32_t adapters = state.drives.empty() ? 0 : 1;
    const std::uint32_t result = (std::uint32_t{SS_COMP} << 8) | adapters;
    state.transcript.SupportInfo(result);
    return result;
  });
}

extern "C" std::uint32_t SendASPI32Command(void* srb) {
  using namespace kalibrex::aspi;
  using namespace kalibrex::aspi_sg;
  if (srb == nullptr) return SS_ERR;
  return GuardEntry("kalibrex", "SendASPI32Command", srb, SS_ERR, [srb]() -> std::uint32_t {
    // Read through a byte pointer: the caller's object is one of the records, not an SRB_Header.
    switch (static_cast<const std::uint8_t*>(srb)[0]) {
      case SC_HA_INQUIRY: return Complete<SRB_HAInquiry>(srb, LoggedHostAdapterInquiry);
      case SC_GET_DEV_TYPE: return Complete<SRB_GDEVBlock>(srb, LoggedGetDeviceType);
      case SC_GETSET_TIMEOUTS: return Complete<SRB_GetSetTimeouts>(srb, LoggedGetSetTimeouts);
      case SC_EXEC_SCSI_CMD: return Complete<SRB_ExecSCSICmd>(srb, ExecuteCommand);
      case SC_KX_HOLD_DEVICE: return Complete<SRB_KxHoldDevice>(srb, LoggedHoldDevice);
      case SC_KX_DEVICE_NAME: return Complete<SRB_KxDeviceName>(srb, NameDevice);
      default:
        return Complete<SRB_Header>(srb, [](SRB_Header& header) {
          State().transcript.UnknownRequest(header.SRB_Cmd, SS_INVALID_CMD);
          return SS_INVALID_CMD;
        });
    }
  });
}
