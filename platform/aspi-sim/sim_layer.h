// The simulated ASPI layer: the process-wide state behind the exported entry points.
//
// The scenario and the transcript are taken from the environment on the first call into the layer (not when
// the library is loaded), so that a test can set them and call KalibrexSimReset between cases. A scenario that
// cannot be loaded ends the process with a message on stderr: a test must never run against a bus other than
// the one it described.
//
// "on_worker" in the transcript compares the calling thread with the thread that loaded the library, which is
// recorded by the library's static initialisation, i.e. in the thread that called dlopen.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

#include "platform/aspi-sim/command_worker.h"
#include "platform/aspi-sim/sim_bus.h"
#include "platform/aspi/aspi_records.h"
#include "platform/sim-drive/transcript.h"

namespace kalibrex::aspi_sim {

using sim_drive::DriveAnswer;
using sim_drive::Transcript;

inline constexpr std::uint8_t kSsInvalidSrb = 0xE0;            // a request record the layer cannot use
inline constexpr std::uint8_t kHaStatCommandTimeout = 0x0B;    // the caller's time-out ran out first
inline constexpr std::uint8_t kHaStatDataOverUnderrun = 0x12;  // buffer or direction unfit for the data phase
inline constexpr std::uint8_t kHaStatLayerFault = 0x14;        // the layer itself failed the command

class SimLayer {
 public:
  static SimLayer& Instance();
  ~SimLayer() { Reset(); }

  std::uint32_t SupportInfo();
  std::uint32_t Send(void* srb);
  void Reset();

 private:
  struct ExecJob;

  SimBus& Bus();  // call with mutex_ held
  std::uint8_t HaInquiry(aspi::SRB_HAInquiry& srb);
  std::uint8_t GetDevType(aspi::SRB_GDEVBlock& srb);
  std::uint8_t NameDevice(aspi::SRB_KxDeviceName& srb);
  std::uint8_t Timeouts(aspi::SRB_GetSetTimeouts& srb);
  std::uint8_t SubmitExec(aspi::SRB_ExecSCSICmd& srb);
  std::uint8_t HoldDevice(aspi::SRB_KxHoldDevice& srb);
  void SayOtherUser(SimDevice& device);  // call with mutex_ held
  void RunExec(const ExecJob& job);      // on the worker; never takes mutex_
  void RunDrive(const ExecJob& job);
  void FailInside(const ExecJob& job);
  void Complete(const ExecJob& job, const DriveAnswer& answer);

  std::mutex mutex_;
  std::unique_ptr<SimBus> bus_;
  Transcript transcript_;
  CommandWorker worker_;  // stopped first, by Reset, before what its jobs use goes away
};

}  // namespace kalibrex::aspi_sim
