// The simulated bus built from a scenario: its host adapters and, on them, the devices that requests are
// addressed to, each with its drive and the time-out the caller last set for it.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "platform/sim-drive/scenario.h"
#include "platform/sim-drive/sim_drive.h"

namespace kalibrex::aspi_sim {

// The drives are the simulated drive model's; the layer adds the bus around them.
using sim_drive::AdapterSpec;
using sim_drive::DeviceSpec;
using sim_drive::Scenario;
using sim_drive::SimDrive;

inline constexpr std::uint8_t kAnyId = 0xFF;  // wildcard of the time-out request
// A device's time-out until the caller sets one, and what a time-out of 0 stands for: 60 s, as in the layer for
// real drives, so that a command is never left without a limit.
inline constexpr std::uint32_t kDefaultTimeoutHalfSeconds = 120;

struct SimDevice {
  std::uint8_t ha = 0;
  std::uint8_t target = 0;
  std::uint8_t lun = 0;
  std::uint8_t device_type = 0;
  SimDrive drive;
  // Half-seconds. Set by the caller's thread, read by the layer's thread.
  std::atomic<std::uint32_t> timeout_half_s{kDefaultTimeoutHalfSeconds};
  bool enforces_timeouts = true;
  sim_drive::OtherUser used_by_other = sim_drive::OtherUser::kNone;
  bool held = false;             // held for the caller by SC_KX_HOLD_DEVICE
  bool other_user_said = false;  // the line about the other program has been printed

  SimDevice(std::uint8_t ha_id, const DeviceSpec& spec)
      : ha(ha_id),
        target(spec.target),
        lun(spec.lun),
        device_type(spec.device_type),
        drive(spec.drive),
        used_by_other(spec.used_by_other) {}
};

class SimBus {
 public:
  explicit SimBus(const Scenario& scenario);

  std::uint8_t SupportStatus() const { return support_status_; }
  std::uint8_t AdapterCount() const { return static_cast<std::uint8_t>(adapters_.size()); }
  // nullptr when there is no such adapter.
  const AdapterSpec* Adapter(std::uint8_t ha) const { return ha < adapters_.size() ? &adapters_[ha] : nullptr; }
  SimDevice* Find(std::uint8_t ha, std::uint8_t target, std::uint8_t lun);
  // Every device the address covers, kAnyId standing for any adapter, target or lun.
  std::vector<SimDevice*> Match(std::uint8_t ha, std::uint8_t target, std::uint8_t lun);

  void SaveChangedFlashImages();

 private:
  std::uint8_t support_status_;
  std::vector<AdapterSpec> adapters_;
  std::vector<std::unique_ptr<SimDevice>> devices_;
};

}  // namespace kalibrex::aspi_sim
