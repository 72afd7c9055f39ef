/*
 * Builds a scenario's devices once, tagging each with its adapter's index, and looks them up by
 * linear scan: Find needs an exact address, while Match lets kAnyId stand for any part.
 */
#include "platform/aspi-sim/sim_bus.h"

namespace kalibrex::aspi_sim {

SimBus::SimBus(const Scenario& scenario) : support_status_(scenario.support_status), adapters_(scenario.adapters) {
  for (std::size_t ha = 0; ha < adapters_.size(); ++ha) {
    for (const DeviceSpec& spec : adapters_[ha].devices) {
      // The adapter's position in the scenario becomes the device's ha; every device copies its
      // adapter's time-out rule.
      devices_.push_back(std::make_unique<SimDevice>(static_cast<std::uint8_t>(ha), spec));
      devices_.back()->enforces_timeouts = adapters_[ha].enforces_timeouts;
    }
  }
}

SimDevice* SimBus::Find(std::uint8_t ha, std::uint8_t target, std::uint8_t lun) {
  for (const auto& device : devices_) {
    if (device->ha == ha && device->target == target && device->lun == lun) return device.get();
  }
  return nullptr;
}

std::vector<SimDevice*> SimBus::Match(std::uint8_t ha, std::uint8_t target, std::uint8_t lun) {
  std::vector<SimDevice*> found;
  for (const auto& device : devices_) {
    if ((ha == kAnyId || device->ha == ha) && (target == kAnyId || device->target == target) &&
        (lun == kAnyId || device->lun == lun)) {
      found.push_back(device.get());
    }
  }
  return found;
}

// Asks each drive to save its flash image if it changed.
void SimBus::SaveChangedFlashImages() {
  for (const auto& device : devices_) device->drive.SaveFlashIfChanged();
}

}  // namespace kalibrex::aspi_sim
