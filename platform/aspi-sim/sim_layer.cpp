#include "platform/aspi-sim/sim_layer.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace kalibrex::aspi_sim {

using namespace aspi;
using namespace sim_drive;

namespace {

// Static initialisation runs in the thread that loads the library.
const std::thread::id kLoaderThread = std::this_thread::get_id();

std::string Environment(const char* name) {
#if defined(_WIN32)
  const char* value = std::getenv(name);  // no set-user-id programs there to guard against
#else
  const char* value = secure_getenv(name);
#endif
  return value ? value : "";
}

[[noreturn]] void Die(const std::string& message) {
  std::fprintf(stderr, "aspi-sim: %s\n", message.c_str());
  std::fflush(stderr);
  std::abort();
}

Scenario LoadScenario() {
  const std::string path = Environment("KALIBREX_SIM_SCENARIO");
  try {
    return path.empty() ? ParseScenario(DemoScenarioJson(), {}) : LoadScenarioFile(path);
  } catch (const ScenarioError& e) {
    Die((path.empty() ? std::string("built-in scenario") : "scenario " + path) + ": " + e.what());
  }
}

template <std::size_t N>
void PutText(std::uint8_t (&field)[N], const std::string& text) {
  std::memset(field, 0, N);
  std::memcpy(field, text.data(), std::min(N, text.size()));
}

// What a host adapter checks before the drive sees the command: the buffer holds the data phase the CDB asks
// for and the direction flag points the right way.
bool DataPhaseFits(const DataPhase& phase, std::uint8_t flags, std::size_t buf_len) {
  if (phase.length == 0) return true;
  const std::uint8_t wanted = phase.direction == DataDirection::kIn ? SRB_DIR_IN : SRB_DIR_OUT;
  return phase.length <= buf_len && (flags & (SRB_DIR_IN | SRB_DIR_OUT)) == wanted;
}

}  // namespace

// A snapshot of the request taken when it was sent: the caller must not change the record while it is
// pending, but the transcript shows what was sent even if it does.
struct SimLayer::ExecJob {
  SRB_ExecSCSICmd* srb = nullptr;
  SimDevice* device = nullptr;
  std::uint8_t ha = 0;
  std::uint8_t target = 0;
  std::uint8_t lun = 0;
  Cdb cdb{};
  std::uint8_t flags = 0;
  std::uint32_t buf_len = 0;
  std::span<std::uint8_t> buffer;
  bool on_worker = false;
};

SimLayer& SimLayer::Instance() {
#if defined(_WIN32)
  // Windows runs a library's clean-up at process exit only after it has ended the library's threads, the
  // worker perhaps inside its own locks: stopping the worker then would wait forever. The layer is left for the
  // process's end to take away (the program keeps the library loaded until then).
  static SimLayer& layer = *new SimLayer;
#else
  static SimLayer layer;
#endif
  return layer;
}

SimBus& SimLayer::Bus() {
  if (!bus_) {
    bus_ = std::make_unique<SimBus>(LoadScenario());
    const std::string transcript = Environment("KALIBREX_SIM_TRANSCRIPT");
    if (!transcript_.Open(transcript)) Die("cannot open the transcript " + transcript);
  }
  return *bus_;
}

void SimLayer::Reset() {
  worker_.Stop();
  std::lock_guard lock(mutex_);
  if (bus_) bus_->SaveChangedFlashImages();
  bus_.reset();
  transcript_.Close();
}

std::uint32_t SimLayer::SupportInfo() {
  std::lock_guard lock(mutex_);
  const SimBus& bus = Bus();
  const std::uint32_t result = std::uint32_t{bus.SupportStatus()} << 8 | bus.AdapterCount();
  transcript_.SupportInfo(result);
  return result;
}

std::uint32_t SimLayer::Send(void* srb) {
  if (!srb) return kSsInvalidSrb;
  auto& header = *static_cast<SRB_Header*>(srb);
  switch (header.SRB_Cmd) {
    case SC_HA_INQUIRY: return HaInquiry(*static_cast<SRB_HAInquiry*>(srb));
    case SC_GET_DEV_TYPE: return GetDevType(*static_cast<SRB_GDEVBlock*>(srb));
    case SC_GETSET_TIMEOUTS: return Timeouts(*static_cast<SRB_GetSetTimeouts*>(srb));
    case SC_EXEC_SCSI_CMD: return SubmitExec(*static_cast<SRB_ExecSCSICmd*>(srb));
    case SC_KX_HOLD_DEVICE: return HoldDevice(*static_cast<SRB_KxHoldDevice*>(srb));
    case SC_KX_DEVICE_NAME: return NameDevice(*static_cast<SRB_KxDeviceName*>(srb));
    default: break;
  }
  std::lock_guard lock(mutex_);
  Bus();
  header.SRB_Status = SS_INVALID_CMD;
  transcript_.UnknownRequest(header.SRB_Cmd, SS_INVALID_CMD);
  return SS_INVALID_CMD;
}

std::uint8_t SimLayer::HaInquiry(SRB_HAInquiry& srb) {
  std::lock_guard lock(mutex_);
  const AdapterSpec* adapter = Bus().Adapter(srb.SRB_HaId);
  std::uint8_t status = SS_INVALID_HA;
  if (adapter && adapter->answers_inquiry) {
    srb.HA_Count = bus_->AdapterCount();
    srb.HA_SCSI_ID = adapter->host_id;
    PutText(srb.HA_ManagerId, "KALIBREX SIM");
    PutText(srb.HA_Identifier, adapter->name);
    std::memset(srb.HA_Unique, 0, sizeof srb.HA_Unique);
    srb.HA_Unique[3] = adapter->max_targets;
    srb.HA_Unique[6] = 0x01;  // bytes 4..7, little-endian: 64 KB, the largest transfer a command here makes
    status = SS_COMP;
  }
  srb.SRB_Status = status;
  transcript_.HaInquiry(srb.SRB_HaId, status);
  return status;
}

// Names no drive traffic, so it leaves no transcript line: a transcript stays the drives' conversation.
std::uint8_t SimLayer::NameDevice(SRB_KxDeviceName& srb) {
  std::lock_guard lock(mutex_);
  std::uint8_t status = SS_INVALID_HA;
  if (Bus().Adapter(srb.SRB_HaId)) {
    const SimDevice* device = bus_->Find(srb.SRB_HaId, srb.SRB_Target, srb.SRB_Lun);
    if (device) {
      std::snprintf(srb.SRB_Name, sizeof srb.SRB_Name, "sim:%u:%u:%u", unsigned{srb.SRB_HaId}, unsigned{srb.SRB_Target},
                    unsigned{srb.SRB_Lun});
    }
    status = device ? SS_COMP : SS_NO_DEVICE;
  }
  srb.SRB_Status = status;
  return status;
}

std::uint8_t SimLayer::GetDevType(SRB_GDEVBlock& srb) {
  std::lock_guard lock(mutex_);
  std::uint8_t status = SS_INVALID_HA;
  if (Bus().Adapter(srb.SRB_HaId)) {
    // An adapter that does not answer the inquiry still reaches its devices.
    const SimDevice* device = bus_->Find(srb.SRB_HaId, srb.SRB_Target, srb.SRB_Lun);
    if (device) srb.SRB_DeviceType = device->device_type;
    status = device ? SS_COMP : SS_NO_DEVICE;
  }
  srb.SRB_Status = status;
  transcript_.GetDevType(srb.SRB_HaId, srb.SRB_Target, srb.SRB_Lun, status, srb.SRB_DeviceType);
  return status;
}

std::uint8_t SimLayer::Timeouts(SRB_GetSetTimeouts& srb) {
  std::lock_guard lock(mutex_);
  SimBus& bus = Bus();
  const bool set = (srb.SRB_Flags & SRB_DIR_OUT) != 0;
  const bool get = !set && (srb.SRB_Flags & SRB_DIR_IN) != 0;
  std::uint32_t timeout_half_s = srb.SRB_Timeout;
  std::uint8_t status = SS_COMP;
  if (!set && !get) {
    status = kSsInvalidSrb;
  } else if (srb.SRB_HaId != kAnyId && !bus.Adapter(srb.SRB_HaId)) {
    status = SS_INVALID_HA;
  } else if (const auto devices = bus.Match(srb.SRB_HaId, srb.SRB_Target, srb.SRB_Lun); devices.empty()) {
    status = SS_NO_DEVICE;
  } else if (set) {
    const std::uint32_t kept = timeout_half_s != 0 ? timeout_half_s : kDefaultTimeoutHalfSeconds;
    for (SimDevice* device : devices) device->timeout_half_s = kept;
  } else {
    timeout_half_s = devices.front()->timeout_half_s;
    srb.SRB_Timeout = timeout_half_s;
  }
  srb.SRB_Status = status;
  transcript_.Timeouts(!get, srb.SRB_HaId, srb.SRB_Target, srb.SRB_Lun, timeout_half_s, status);
  return status;
}

namespace {

std::string OtherUserLine(const SimDevice& device) {
  return "kalibrex: the drive at adapter " + std::to_string(device.ha) + ", target " + std::to_string(device.target) +
         " is held exclusively by another program; close it and try again";
}

}  // namespace

// Once per drive, as the layer for real drives says it.
void SimLayer::SayOtherUser(SimDevice& device) {
  if (device.other_user_said) return;
  device.other_user_said = true;
  std::fprintf(stderr, "%s\n", OtherUserLine(device).c_str());
  std::fflush(stderr);
}

// Holding needs nobody else on the drive; a release always succeeds. Neither reaches the drive model.
std::uint8_t SimLayer::HoldDevice(SRB_KxHoldDevice& srb) {
  std::lock_guard lock(mutex_);
  std::memset(srb.SRB_Reason, 0, sizeof srb.SRB_Reason);
  std::uint8_t status = SS_COMP;
  SimDevice* device = nullptr;
  if (!Bus().Adapter(srb.SRB_HaId)) {
    status = SS_INVALID_HA;
  } else if (device = bus_->Find(srb.SRB_HaId, srb.SRB_Target, srb.SRB_Lun); !device) {
    status = SS_NO_DEVICE;
  } else if (srb.SRB_Hold == 0) {
    device->held = false;
  } else if (device->used_by_other != OtherUser::kNone) {
    status = SS_ERR;
    const std::string reason = OtherUserLine(*device);
    std::memcpy(srb.SRB_Reason, reason.data(), std::min(reason.size(), sizeof srb.SRB_Reason - 1));
    SayOtherUser(*device);
  } else {
    device->held = true;
  }
  srb.SRB_Status = status;
  transcript_.HoldDevice(srb.SRB_HaId, srb.SRB_Target, srb.SRB_Lun, srb.SRB_Hold != 0, status);
  return status;
}

std::uint8_t SimLayer::SubmitExec(SRB_ExecSCSICmd& srb) {
  ExecJob job;
  job.srb = &srb;
  job.ha = srb.SRB_HaId;
  job.target = srb.SRB_Target;
  job.lun = srb.SRB_Lun;
  std::memcpy(job.cdb.data(), srb.CDBByte, job.cdb.size());
  job.flags = srb.SRB_Flags;
  job.buf_len = srb.SRB_BufLen;
  if (srb.SRB_BufPointer) job.buffer = std::span<std::uint8_t>(srb.SRB_BufPointer, srb.SRB_BufLen);
  job.on_worker = std::this_thread::get_id() != kLoaderThread;

  std::uint8_t refused = SS_PENDING;
  {
    std::lock_guard lock(mutex_);
    if (!Bus().Adapter(job.ha)) {
      refused = SS_INVALID_HA;
    } else if (job.device = bus_->Find(job.ha, job.target, job.lun); !job.device) {
      refused = SS_NO_DEVICE;
    } else if ((srb.SRB_BufLen > 0 && !srb.SRB_BufPointer) || srb.SRB_CDBLen > sizeof srb.CDBByte) {
      refused = kSsInvalidSrb;
    } else if (job.device->used_by_other == OtherUser::kExclusive) {
      // As a drive another program opened exclusively: the command never reaches it.
      SayOtherUser(*job.device);
      refused = SS_ERR;
    }
  }
  if (refused == SS_PENDING) {
    StoreSrbStatus(srb.SRB_Status, SS_PENDING);
    try {
      worker_.Post([this, job] { RunExec(job); });
      return SS_PENDING;
    } catch (const std::exception&) {
      refused = SS_ERR;  // no thread to run it on
    }
  }
  DriveAnswer answer;
  answer.status = refused;
  Complete(job, answer);
  return refused;
}

void SimLayer::RunExec(const ExecJob& job) {
  // Nothing may leave a job: on the layer's thread it would end the process, and the caller would be left polling.
  try {
    RunDrive(job);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "aspi-sim: command failed inside the layer: %s\n", e.what());
    FailInside(job);
  } catch (...) {
    std::fprintf(stderr, "aspi-sim: command failed inside the layer\n");
    FailInside(job);
  }
}

void SimLayer::FailInside(const ExecJob& job) {
  DriveAnswer answer;
  answer.status = SS_ERR;
  answer.ha_stat = kHaStatLayerFault;
  try {
    Complete(job, answer);
  } catch (...) {
    StoreSrbStatus(job.srb->SRB_Status, SS_ERR);  // without its transcript line, but never left pending
  }
}

void SimLayer::RunDrive(const ExecJob& job) {
  DriveAnswer answer;
  if (DataPhaseFits(DataPhaseOf(job.cdb), job.flags, job.buffer.size())) {
    answer = job.device->drive.Execute(job.cdb, job.buffer);
  } else {
    answer.status = SS_ERR;
    answer.ha_stat = kHaStatDataOverUnderrun;
  }
  // The caller's time-out ends the wait for the drive, not what the drive does: a commit that outlasts it
  // still programs the flash.
  const std::uint32_t timeout_half_s = job.device->timeout_half_s;
  double wait_s = answer.delay_s;
  const bool timed_out = job.device->enforces_timeouts && wait_s > timeout_half_s / 2.0;
  if (timed_out) wait_s = timeout_half_s / 2.0;
  if (wait_s > 0 && !worker_.Sleep(wait_s)) return;  // stopped: nobody is left to poll the request
  if (timed_out) {
    answer.status = SS_ERR;
    answer.ha_stat = kHaStatCommandTimeout;
    answer.targ_stat = STATUS_GOOD;
    answer.sense.reset();
  }
  Complete(job, answer);
}

void SimLayer::Complete(const ExecJob& job, const DriveAnswer& answer) {
  SRB_ExecSCSICmd& srb = *job.srb;
  srb.SRB_HaStat = answer.ha_stat;
  srb.SRB_TargStat = answer.targ_stat;
  std::uint8_t sense_key = 0;
  if (answer.sense) {
    const auto bytes = FixedFormatSense(*answer.sense);
    const std::size_t n = std::min({std::size_t{srb.SRB_SenseLen}, sizeof srb.SenseArea, bytes.size()});
    std::memcpy(srb.SenseArea, bytes.data(), n);
    if (n > 2) sense_key = bytes[2];
  }
  ExecLine line;
  line.ha = job.ha;
  line.target = job.target;
  line.lun = job.lun;
  line.cdb = job.cdb;
  line.flags = job.flags;
  line.buf_len = job.buf_len;
  line.data = job.buffer.first(std::min(answer.moved, job.buffer.size()));
  line.status = answer.status;
  line.sense_key = sense_key;
  line.on_worker = job.on_worker;
  transcript_.Exec(line);
  StoreSrbStatus(srb.SRB_Status, answer.status);
}

}  // namespace kalibrex::aspi_sim
