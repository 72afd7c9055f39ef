#include "drive/device_hold.h"

#include <cstring>

#include "drive/enumeration.h"
#include "platform/aspi/aspi_records.h"

namespace kalibrex {

namespace {

bool g_held[kDeviceListCapacity] = {};
std::string g_refusal[kDeviceListCapacity];

// Sends one hold or release request for the drive; returns the request's status.
std::uint8_t SendHold(std::uint8_t device, bool hold, std::string* reason) {
  aspi::SRB_KxHoldDevice srb;
  std::memset(&srb, 0, sizeof srb);
  srb.SRB_Cmd = aspi::SC_KX_HOLD_DEVICE;
  srb.SRB_HaId = static_cast<std::uint8_t>((DeviceList[device] >> 8) & 0xFF);
  srb.SRB_Target = static_cast<std::uint8_t>(DeviceList[device] & 0xFF);
  srb.SRB_Lun = 0;
  srb.SRB_Hold = hold ? 1 : 0;
  const auto status = static_cast<std::uint8_t>(SendASPI32CommandEntry(&srb));
  // The layer's line is read only within its field, whether or not the layer ended it.
  if (reason) *reason = std::string(srb.SRB_Reason, strnlen(srb.SRB_Reason, sizeof srb.SRB_Reason));
  return status;
}

}  // namespace

HoldResult HoldDevice(std::uint8_t device) {
  if (device >= DeviceCount || device >= kDeviceListCapacity || !SendASPI32CommandEntry) {
    return HoldResult::NotSupported;
  }
  if (g_held[device]) return HoldResult::Held;
  std::string reason;
  const std::uint8_t status = SendHold(device, true, &reason);
  switch (status) {
    case aspi::SS_COMP: g_held[device] = true; return HoldResult::Held;
    // A layer without the request, or one that does not know the address: its commands decide, as before.
    case aspi::SS_INVALID_CMD:
    case aspi::SS_INVALID_HA:
    case aspi::SS_NO_DEVICE: return HoldResult::NotSupported;
    default: g_refusal[device] = reason; return HoldResult::Refused;
  }
}

void ReleaseDevice(std::uint8_t device) {
  if (device >= kDeviceListCapacity || !g_held[device]) return;
  g_held[device] = false;
  if (SendASPI32CommandEntry) SendHold(device, false, nullptr);
}

void ReleaseAllDevices() {
  for (std::uint8_t device = 0; device < kDeviceListCapacity; ++device) ReleaseDevice(device);
}

bool DeviceHeld(std::uint8_t device) { return device < kDeviceListCapacity && g_held[device]; }

const std::string& HoldRefusalReason(std::uint8_t device) {
  static const std::string kNone;
  return device < kDeviceListCapacity ? g_refusal[device] : kNone;
}

void ResetHoldState() {
  for (bool& held : g_held) held = false;
  for (std::string& reason : g_refusal) reason.clear();
}

}  // namespace kalibrex
