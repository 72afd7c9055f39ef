// Holding a drive for this process alone while its firmware is written, and letting it go. Windows itself and
// other programs (AutoPlay, the class driver's media polling, burning software, virus scanners) may otherwise
// talk to a drive opened shared, between chunks or during a commit.
#pragma once

#include <cstdint>

#include "platform/aspi-spti/spti_platform.h"

namespace kalibrex::aspi_spti {

// What a hold has taken on one handle.
struct HoldState {
  bool volume_locked = false;
  bool exclusive = false;
  bool notification_off = false;

  bool Any() const { return volume_locked || exclusive || notification_off; }
};

// The name the class driver keeps as the holder of exclusive access (letters and digits only).
inline constexpr char kExclusiveCallerName[] = "Kalibrex";

// Takes, in this order: the volume lock (and, while a file system is mounted on the disc, its dismount), the
// class driver's exclusive access under kExclusiveCallerName, and media-change notification off. A request the
// system does not have (exclusive access before Vista, a lock with no file system to lock) is passed over.
// Returns 0 when held. When another program holds or uses the drive, returns that Windows error with nothing
// left held: whatever was taken before the refusal has been given back.
std::uint32_t TakeHold(SptiPlatform& platform, DeviceHandle handle, HoldState& hold);

// Gives back what TakeHold took, in the reverse order; `hold` is empty afterwards. A dismounted file system
// mounts again by itself at the next access to the disc.
void ReleaseHold(SptiPlatform& platform, DeviceHandle handle, HoldState& hold);

}  // namespace kalibrex::aspi_spti
