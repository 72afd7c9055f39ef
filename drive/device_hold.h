// One writer per drive: a drive the run may write is held for this process alone (the layer's own request
// SC_KX_HOLD_DEVICE) from the first command that decides about it until its update has ended, so that no other
// program's commands interleave with a download and the drive cannot be mounted meanwhile. Drives that are only
// read are never held beyond those reads.
#pragma once

#include <cstdint>
#include <string>

namespace kalibrex {

enum class HoldResult : std::uint8_t {
  Held,          // this process is now the drive's only user
  NotSupported,  // the layer cannot hold drives: the run goes on as it always did
  Refused,       // someone else holds or uses the drive: send it nothing
};

// Holds the drive at DeviceList[device] (holding it again is harmless).
HoldResult HoldDevice(std::uint8_t device);
// Lets a held drive go, restoring what the hold changed; nothing is sent for a drive that is not held.
void ReleaseDevice(std::uint8_t device);
// Every ending: lets every held drive go. Called before the layer is released.
void ReleaseAllDevices();
bool DeviceHeld(std::uint8_t device);
// The layer's one line on why a hold was refused (empty when it gave none, or the drive was not refused).
const std::string& HoldRefusalReason(std::uint8_t device);

void ResetHoldState();

}  // namespace kalibrex
