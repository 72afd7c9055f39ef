// The back-end of a host without the Windows storage stack: no CD-ROM device exists, so the layer presents no
// adapter. It lets the layer's logic build and run its tests everywhere.
#include "platform/aspi-spti/spti_platform.h"
#include "platform/aspi-spti/spti_records.h"

namespace kalibrex::aspi_spti {
namespace {

class NoDevicesPlatform final : public SptiPlatform {
 public:
  std::uint32_t Open(const std::string&, Access, DeviceHandle&) override { return kErrorFileNotFound; }
  void Close(DeviceHandle) override {}
  std::uint32_t Control(DeviceHandle, std::uint32_t, void*, std::uint32_t, void*, std::uint32_t,
                        std::uint32_t&) override {
    return kErrorInvalidHandle;
  }
  bool StartWorker(void (*)(void*), void*) override { return false; }
  void SignalEvent(void*) override {}
  void Tell(const std::string&) override {}
};

}  // namespace

SptiPlatform& HostSptiPlatform() {
  static NoDevicesPlatform platform;
  return platform;
}

}  // namespace kalibrex::aspi_spti
