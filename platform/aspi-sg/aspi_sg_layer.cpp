#include "platform/aspi-sg/aspi_sg_layer.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "platform/aspi-sg/sg_discovery.h"
#include "platform/aspi-sg/sg_execute.h"
#include "platform/aspi-sg/sg_open_message.h"
#include "platform/aspi/aspi_records.h"

namespace kalibrex::aspi_sg {
namespace {

using namespace kalibrex::aspi;

constexpr std::uint8_t kAdapter = 0;
// Target ids and HA_Unique byte 3 are single bytes.
constexpr std::size_t kMaxDrives = 255;
constexpr std::uint8_t kDeviceTypeUnknown = 0x1F;
// Room for descriptor-format sense as well; only the first bytes reach SenseArea.
constexpr std::uint8_t kSenseBufferSize = 64;

struct Drive {
  std::string node;
  int fd = -1;
  std::uint32_t timeout_half_seconds = kDefaultTimeoutHalfSeconds;
  bool open_failure_said = false;
};

struct LayerState {
  std::mutex mutex;
  // Taking the back-end here builds it before this state, so it is still alive when ~LayerState closes drives.
  SgPlatform* platform = &LinuxSgPlatform();
  bool discovered = false;
  std::vector<Drive> drives;

  ~LayerState() { Forget(); }

  void Forget() {
    for (const Drive& drive : drives) {
      if (drive.fd >= 0) platform->Close(drive.fd);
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
  const std::string root = state.platform->SysfsRoot();
  const auto names = FindOpticalNodes(root);
  if (!names) {
    state.platform->Warn("kalibrex: no SCSI generic devices (" + root +
                         "/class/scsi_generic is missing); load the driver with: modprobe sg");
    return;
  }
  for (const std::string& name : *names) {
    if (state.drives.size() == kMaxDrives) break;
    state.drives.push_back(Drive{"/dev/" + name});
  }
}

// The drive at an address, or nullptr with the status that says why not.
Drive* FindDrive(LayerState& state, std::uint8_t adapter, std::uint8_t target, std::uint8_t lun, std::uint8_t& status) {
  if (adapter != kAdapter || state.drives.empty()) {
    status = SS_INVALID_HA;
    return nullptr;
  }
  if (lun != 0 || target >= state.drives.size()) {
    status = SS_NO_DEVICE;
    return nullptr;
  }
  return &state.drives[target];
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

template <std::size_t N>
void CopyPadded(std::uint8_t (&field)[N], const char* text) {
  std::memset(field, ' ', N);
  std::memcpy(field, text, std::min(N, std::strlen(text)));
}

std::uint8_t HostAdapterInquiry(SRB_HAInquiry& srb) {
  LayerState& state = State();
  std::lock_guard lock(state.mutex);
  DiscoverOnce(state);
  srb.HA_Count = state.drives.empty() ? 0 : 1;
  if (srb.SRB_HaId != kAdapter || state.drives.empty()) return SS_INVALID_HA;
  const auto targets = static_cast<std::uint8_t>(state.drives.size());
  // An id no drive uses: ASPI clients skip the adapter's own id when they scan.
  srb.HA_SCSI_ID = targets;
  CopyPadded(srb.HA_ManagerId, "KALIBREX SG");
  CopyPadded(srb.HA_Identifier, "LINUX SG");
  srb.HA_Unique[3] = targets;
  return SS_COMP;
}

std::uint8_t GetDeviceType(SRB_GDEVBlock& srb) {
  LayerState& state = State();
  std::lock_guard lock(state.mutex);
  DiscoverOnce(state);
  std::uint8_t status = SS_COMP;
  srb.SRB_DeviceType = kDeviceTypeUnknown;
  if (FindDrive(state, srb.SRB_HaId, srb.SRB_Target, srb.SRB_Lun, status) == nullptr) return status;
  srb.SRB_DeviceType = kOpticalDeviceType;
  return SS_COMP;
}

std::uint8_t GetSetTimeouts(SRB_GetSetTimeouts& srb) {
  LayerState& state = State();
  std::lock_guard lock(state.mutex);
  DiscoverOnce(state);
  std::uint8_t status = SS_COMP;
  Drive* drive = FindDrive(state, srb.SRB_HaId, srb.SRB_Target, srb.SRB_Lun, status);
  if (drive == nullptr) return status;
  switch (srb.SRB_Flags & (SRB_DIR_IN | SRB_DIR_OUT)) {
    case SRB_DIR_OUT: drive->timeout_half_seconds = srb.SRB_Timeout; return SS_COMP;
    case SRB_DIR_IN: srb.SRB_Timeout = drive->timeout_half_seconds; return SS_COMP;
    default: return SS_ERR;
  }
}

std::uint8_t ExecuteCommand(SRB_ExecSCSICmd& srb) {
  LayerState& state = State();
  SgPlatform* platform = nullptr;
  int fd = -1;
  std::uint32_t timeout_ms = 0;
  {
    std::lock_guard lock(state.mutex);
    DiscoverOnce(state);
    std::uint8_t status = SS_COMP;
    Drive* drive = FindDrive(state, srb.SRB_HaId, srb.SRB_Target, srb.SRB_Lun, status);
    if (drive == nullptr) return status;
    if (!IsSendable(srb) || !EnsureOpen(state, *drive)) return ApplyNotSent(srb);
    platform = state.platform;
    fd = drive->fd;
    timeout_ms = TimeoutMs(drive->timeout_half_seconds, kDefaultTimeoutHalfSeconds);
  }
  // The lock is not held across the command: a flash can take minutes, and other requests need not wait.
  std::uint8_t sense[kSenseBufferSize] = {};
  sg_io_hdr_t io = BuildSgIo(srb, timeout_ms, sense, sizeof(sense));
  if (platform->SgIo(fd, io) != 0) return ApplyNotSent(srb);
  return ApplyOutcome(io, sense, sizeof(sense), srb);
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
  auto& state = kalibrex::aspi_sg::State();
  std::lock_guard lock(state.mutex);
  kalibrex::aspi_sg::DiscoverOnce(state);
  const std::uint32_t adapters = state.drives.empty() ? 0 : 1;
  return (std::uint32_t{SS_COMP} << 8) | adapters;
}

extern "C" std::uint32_t SendASPI32Command(void* srb) {
  using namespace kalibrex::aspi;
  using namespace kalibrex::aspi_sg;
  if (srb == nullptr) return SS_ERR;
  // Read through a byte pointer: the caller's object is one of the records, not an SRB_Header.
  switch (static_cast<const std::uint8_t*>(srb)[0]) {
    case SC_HA_INQUIRY: return Complete<SRB_HAInquiry>(srb, HostAdapterInquiry);
    case SC_GET_DEV_TYPE: return Complete<SRB_GDEVBlock>(srb, GetDeviceType);
    case SC_GETSET_TIMEOUTS: return Complete<SRB_GetSetTimeouts>(srb, GetSetTimeouts);
    case SC_EXEC_SCSI_CMD: return Complete<SRB_ExecSCSICmd>(srb, ExecuteCommand);
    default: return Complete<SRB_Header>(srb, [](SRB_Header&) { return SS_INVALID_CMD; });
  }
}
