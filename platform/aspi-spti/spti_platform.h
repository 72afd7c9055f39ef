// What the pass-through layer needs from Windows: opening a device, one DeviceIoControl, closing it, a worker
// thread, setting an event, and telling the user something. Tests replace all of it with scripted devices (see
// InstallPlatformForTests in aspi_spti_layer.h); every entry is mandatory for a back-end.
#pragma once

#include <cstdint>
#include <string>

namespace kalibrex::aspi_spti {

// An open device as the back-end knows it (a HANDLE on Windows).
using DeviceHandle = std::uintptr_t;

enum class Access {
  kQuery,      // no data access: enough for the address and property requests, and open to every user
  kReadWrite,  // what the pass-through request needs; Windows grants it to administrators
};

class SptiPlatform {
 public:
  virtual ~SptiPlatform() = default;

  // Opens a device ("\\.\CdRom0") shared for reading and writing with other programs. Returns 0 and sets
  // `handle`, or the Windows error code.
  virtual std::uint32_t Open(const std::string& path, Access access, DeviceHandle& handle) = 0;

  virtual void Close(DeviceHandle handle) = 0;

  // One buffered device control request; `in` and `out` may be the same block. Returns 0 with `returned` set
  // to the bytes written to `out`, or the Windows error code.
  virtual std::uint32_t Control(DeviceHandle handle, std::uint32_t code, void* in, std::uint32_t in_size, void* out,
                                std::uint32_t out_size, std::uint32_t& returned) = 0;

  // Runs work(context) on a new thread that keeps the layer's code loaded until work has returned, so the
  // program may release the layer as soon as a request completes. False when no thread could be started; work
  // has not run then.
  virtual bool StartWorker(void (*work)(void*), void* context) = 0;

  // Sets a Win32 event object.
  virtual void SignalEvent(void* event) = 0;

  // Tells the user one thing and returns when it has been read (a message box on Windows).
  virtual void Tell(const std::string& text) = 0;
};

// The back-end of the host the layer is built for: the Windows API in the DLL, a host without devices elsewhere.
SptiPlatform& HostSptiPlatform();

}  // namespace kalibrex::aspi_spti
