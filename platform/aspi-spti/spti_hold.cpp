/*
 * Takes and gives back a hold on one drive handle, made of up to three pieces that HoldState
 * records separately. TakeHold tries the volume lock, then exclusive access, then turning
 * notification off, and skips any piece already recorded. Only an in-use refusal makes it fail,
 * and that releases everything recorded, earlier calls included. Any other refusal just leaves
 * that piece unrecorded. ReleaseHold undoes the recorded pieces in reverse order and then clears
 * the record.
 */
#include "platform/aspi-spti/spti_hold.h"

#include <cstring>

#include "platform/aspi-spti/spti_records.h"

namespace kalibrex::aspi_spti {
namespace {

// The answers that mean someone else has the volume open or the drive locked for itself.
bool InUse(std::uint32_t error) {
  // Any other error, for example a request the system lacks, is not treated as in use, and
  // TakeHold passes over that piece.
  switch (error) {
    case kErrorAccessDenied:
    case kErrorSharingViolation:
    case kErrorLockViolation:
    case kErrorBusy: return true;
    default: return false;
  }
}

// A request that sends an optional input block and expects no output.
std::uint32_t Request(SptiPlatform& platform, DeviceHandle handle, std::uint32_t code, void* in = nullptr,
                      std::uint32_t in_size = 0) {
  std::uint32_t returned = 0;
  return platform.Control(handle, code, in, in_size, nullptr, 0, returned);
}

std::uint32_t Notification(SptiPlatform& platform, DeviceHandle handle, bool off) {
  PreventMediaRemoval request{static_cast<std::uint8_t>(off ? 1 : 0)};
  return Request(platform, handle, kIoctlStorageMcnControl, &request, sizeof request);
}

}  // namespace

std::uint32_t TakeHold(SptiPlatform& platform, DeviceHandle handle, HoldState& hold) {
  if (!hold.volume_locked) {
    const std::uint32_t error = Request(platform, handle, kFsctlLockVolume);
    if (InUse(error)) {
      // This gives back every piece recorded in `hold`, including pieces taken by earlier calls on
      // this handle.
      ReleaseHold(platform, handle, hold);
      return error;
    }
    // Any other failure leaves the flag false, and the later pieces are still tried.
    hold.volume_locked = error == 0;
    // A mounted file system would read the disc on its own; the lock keeps it from mounting again.
    if (hold.volume_locked && Request(platform, handle, kFsctlIsVolumeMounted) == 0) {
      // The dismount result is not checked, and the lock is kept either way.
      Request(platform, handle, kFsctlDismountVolume);
    }
  }
  if (!hold.exclusive) {
    CdromExclusiveLock request{};
    request.Access.RequestType = kExclusiveAccessLockDevice;
    // sizeof includes the terminating zero, so the copied name ends in 0.
    std::memcpy(request.CallerName, kExclusiveCallerName, sizeof kExclusiveCallerName);
    const std::uint32_t error = Request(platform, handle, kIoctlCdromExclusiveAccess, &request, sizeof request);
    if (InUse(error)) {
      ReleaseHold(platform, handle, hold);
      return error;
    }
    hold.exclusive = error == 0;
  }
  // A failure here never makes TakeHold fail.
  if (!hold.notification_off) hold.notification_off = Notification(platform, handle, true) == 0;
  return 0;
}

void ReleaseHold(SptiPlatform& platform, DeviceHandle handle, HoldState& hold) {
  if (hold.notification_off) Notification(platform, handle, false);
  if (hold.exclusive) {
    CdromExclusiveAccess request{kExclusiveAccessUnlockDevice, 0};
    Request(platform, handle, kIoctlCdromExclusiveAccess, &request, sizeof request);
  }
  if (hold.volume_locked) Request(platform, handle, kFsctlUnlockVolume);
  // The record is cleared even when an unlock request fails.
  hold = HoldState{};
}

}  // namespace kalibrex::aspi_spti
