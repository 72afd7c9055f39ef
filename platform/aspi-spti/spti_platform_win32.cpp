// The back-end over the Windows API: CreateFileA, DeviceIoControl, CreateThread, SetEvent and MessageBoxA.
#include <windows.h>
// After windows.h, which they build on.
#include <ntddscsi.h>
#include <winioctl.h>

#include <cstddef>
#include <new>

#include "platform/aspi-spti/spti_platform.h"
#include "platform/aspi-spti/spti_records.h"

namespace kalibrex::aspi_spti {

// The layer's own declarations must match the system's, field for field.
static_assert(sizeof(ScsiPassThroughDirect) == sizeof(SCSI_PASS_THROUGH_DIRECT));
// The total size alone would not catch two fields swapped within the same span, so each offset is
// checked as well. A mismatch stops the build instead of letting the driver misread a record.
static_assert(offsetof(ScsiPassThroughDirect, ScsiStatus) == offsetof(SCSI_PASS_THROUGH_DIRECT, ScsiStatus));
static_assert(offsetof(ScsiPassThroughDirect, PathId) == offsetof(SCSI_PASS_THROUGH_DIRECT, PathId));
static_assert(offsetof(ScsiPassThroughDirect, CdbLength) == offsetof(SCSI_PASS_THROUGH_DIRECT, CdbLength));
static_assert(offsetof(ScsiPassThroughDirect, SenseInfoLength) == offsetof(SCSI_PASS_THROUGH_DIRECT, SenseInfoLength));
static_assert(offsetof(ScsiPassThroughDirect, DataIn) == offsetof(SCSI_PASS_THROUGH_DIRECT, DataIn));
static_assert(offsetof(ScsiPassThroughDirect, DataTransferLength) ==
              offsetof(SCSI_PASS_THROUGH_DIRECT, DataTransferLength));
static_assert(offsetof(ScsiPassThroughDirect, TimeOutValue) == offsetof(SCSI_PASS_THROUGH_DIRECT, TimeOutValue));
// DataBuffer is a pointer, so its offset differs between 32-bit and 64-bit builds. The check holds
// for whichever one the build targets.
static_assert(offsetof(ScsiPassThroughDirect, DataBuffer) == offsetof(SCSI_PASS_THROUGH_DIRECT, DataBuffer));
static_assert(offsetof(ScsiPassThroughDirect, SenseInfoOffset) == offsetof(SCSI_PASS_THROUGH_DIRECT, SenseInfoOffset));
static_assert(offsetof(ScsiPassThroughDirect, Cdb) == offsetof(SCSI_PASS_THROUGH_DIRECT, Cdb));
static_assert(sizeof(ScsiAddress) == sizeof(SCSI_ADDRESS));
static_assert(offsetof(ScsiAddress, PathId) == offsetof(SCSI_ADDRESS, PathId));
static_assert(offsetof(ScsiAddress, TargetId) == offsetof(SCSI_ADDRESS, TargetId));
static_assert(offsetof(ScsiAddress, Lun) == offsetof(SCSI_ADDRESS, Lun));
static_assert(sizeof(StoragePropertyQuery) == sizeof(STORAGE_PROPERTY_QUERY));
static_assert(offsetof(StoragePropertyQuery, QueryType) == offsetof(STORAGE_PROPERTY_QUERY, QueryType));
static_assert(sizeof(StorageDeviceDescriptor) == sizeof(STORAGE_DEVICE_DESCRIPTOR));
static_assert(offsetof(StorageDeviceDescriptor, DeviceType) == offsetof(STORAGE_DEVICE_DESCRIPTOR, DeviceType));
static_assert(offsetof(StorageDeviceDescriptor, VendorIdOffset) == offsetof(STORAGE_DEVICE_DESCRIPTOR, VendorIdOffset));
static_assert(offsetof(StorageDeviceDescriptor, ProductIdOffset) ==
              offsetof(STORAGE_DEVICE_DESCRIPTOR, ProductIdOffset));
static_assert(offsetof(StorageDeviceDescriptor, ProductRevisionOffset) ==
              offsetof(STORAGE_DEVICE_DESCRIPTOR, ProductRevisionOffset));
// These check the codes packed by ControlCode against the system's CTL_CODE results. A wrong
// device type, function, method or access bit fails here.
static_assert(kIoctlScsiPassThroughDirect == IOCTL_SCSI_PASS_THROUGH_DIRECT);
static_assert(kIoctlScsiGetAddress == IOCTL_SCSI_GET_ADDRESS);
static_assert(kIoctlStorageQueryProperty == IOCTL_STORAGE_QUERY_PROPERTY);
static_assert(kDataOut == SCSI_IOCTL_DATA_OUT && kDataIn == SCSI_IOCTL_DATA_IN &&
              kDataUnspecified == SCSI_IOCTL_DATA_UNSPECIFIED);
static_assert(kStorageDeviceProperty == StorageDeviceProperty && kPropertyStandardQuery == PropertyStandardQuery);
// The layer turns these numbers into messages and adapter statuses, so each must equal what
// GetLastError returns for that failure.
static_assert(kErrorInvalidFunction == ERROR_INVALID_FUNCTION && kErrorFileNotFound == ERROR_FILE_NOT_FOUND &&
              kErrorPathNotFound == ERROR_PATH_NOT_FOUND && kErrorAccessDenied == ERROR_ACCESS_DENIED &&
              kErrorInvalidHandle == ERROR_INVALID_HANDLE && kErrorSharingViolation == ERROR_SHARING_VIOLATION &&
              kErrorInvalidParameter == ERROR_INVALID_PARAMETER && kErrorSemTimeout == ERROR_SEM_TIMEOUT &&
              kErrorBusy == ERROR_BUSY && kErrorIoDevice == ERROR_IO_DEVICE &&
              kErrorDeviceNotConnected == ERROR_DEVICE_NOT_CONNECTED && kErrorDeviceRemoved == ERROR_DEVICE_REMOVED);
// ERROR_NO_SUCH_DEVICE (433) is missing from MinGW's headers; its value is the documented one.

namespace {

// StartWorker allocates this on the heap and hands it to the new thread, which owns it from then
// on.
struct WorkerStart {
  void (*work)(void*);
  void* context;
  HMODULE module;  // the reference that keeps this library loaded while the worker runs
};

DWORD WINAPI WorkerMain(LPVOID parameter) {
  // Copied out before the delete, so the fields stay usable once the record is freed.
  const WorkerStart start = *static_cast<WorkerStart*>(parameter);
  delete static_cast<WorkerStart*>(parameter);
  start.work(start.context);
  // Drops the reference and ends the thread without returning into code that may be unloaded by then.
  FreeLibraryAndExitThread(start.module, 0);
  // Never reached, because FreeLibraryAndExitThread does not return. It is there only because the
  // function must yield a DWORD.
  return 0;
}

// Must be called straight after the failing API call, before any other call can overwrite the
// thread's last error.
std::uint32_t LastError() {
  const DWORD error = GetLastError();
  // A failure must never read as success.
  return error != ERROR_SUCCESS ? error : ERROR_GEN_FAILURE;
}

class WindowsPlatform final : public SptiPlatform {
 public:
  std::uint32_t Open(const std::string& path, Access access, DeviceHandle& handle) override {
    // Read-write is what the pass-through request needs. Zero asks for no data access, which is
    // enough for the address and property queries because they take any handle.
    const DWORD rights = access == Access::kReadWrite ? GENERIC_READ | GENERIC_WRITE : 0;
    // Both sharing flags let others keep the drive open at the same time. OPEN_EXISTING makes a
    // path that names no device fail rather than create anything.
    const HANDLE opened = CreateFileA(path.c_str(), rights, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                      FILE_ATTRIBUTE_NORMAL, nullptr);
    if (opened == INVALID_HANDLE_VALUE) return LastError();
    // The HANDLE travels through the layer as an opaque DeviceHandle, and Close and Control cast
    // it back.
    handle = reinterpret_cast<DeviceHandle>(opened);
    return 0;
  }

  void Close(DeviceHandle handle) override { CloseHandle(reinterpret_cast<HANDLE>(handle)); }

  std::uint32_t Control(DeviceHandle handle, std::uint32_t code, void* in, std::uint32_t in_size, void* out,
                        std::uint32_t out_size, std::uint32_t& returned) override {
    DWORD bytes = 0;
    // No OVERLAPPED is passed, so the call blocks the calling thread until the driver has finished
    // the request.
    if (!DeviceIoControl(reinterpret_cast<HANDLE>(handle), code, in, in_size, out, out_size, &bytes, nullptr)) {
      return LastError();
    }
    // returned is written only on success. On failure the caller's variable keeps whatever it
    // held.
    returned = bytes;
    return 0;
  }

  bool StartWorker(void (*work)(void*), void* context) override {
    HMODULE module = nullptr;
    // Takes a reference on the module that contains WorkerMain, so unloading the library while a
    // worker runs cannot remove the code it is executing. The worker drops that reference on exit.
    if (!GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS, reinterpret_cast<LPCSTR>(&WorkerMain), &module)) {
      return false;
    }
    // nothrow, so a failed allocation becomes a false return instead of an exception escaping the
    // layer.
    auto* start = new (std::nothrow) WorkerStart{work, context, module};
    const HANDLE thread = start != nullptr ? CreateThread(nullptr, 0, WorkerMain, start, 0, nullptr) : nullptr;
    // On either failure there is no worker to clean up, so the record and the module reference are
    // released here. The record may be null if allocation failed, and deleting null does nothing.
    if (thread == nullptr) {
      delete start;
      FreeLibrary(module);
      return false;
    }
    // Closing the thread handle does not stop the thread. Nothing waits on the worker, so the
    // handle is not kept.
    CloseHandle(thread);
    return true;
  }

  // The pointer is cast back to an event HANDLE. SetEvent's result is not reported to the caller.
  void SignalEvent(void* event) override { SetEvent(static_cast<HANDLE>(event)); }

  void Tell(const std::string& text) override {
    // No owner window, as the layer does not know the program's; topmost, as the program's own window stays on top.
    MessageBoxA(nullptr, text.c_str(), "Kalibrex", MB_OK | MB_ICONWARNING | MB_TOPMOST | MB_SETFOREGROUND);
  }
};

}  // namespace

// A single instance for the process, built on first use; C++ guarantees that initialization of a
// function-local static is thread-safe. WindowsPlatform has no fields, so callers share no state
// through it.
SptiPlatform& HostSptiPlatform() {
  static WindowsPlatform platform;
  return platform;
}

}  // namespace kalibrex::aspi_spti
