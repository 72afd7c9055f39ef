// The records that the layer exchanges with the Windows CD-ROM class driver through DeviceIoControl, declared
// from their documented layouts so that the layer's logic builds and is tested on any host. Natural alignment,
// as the system declares them; the Windows back-end checks every size, offset, code and error number here
// against the system's own headers at compile time (spti_platform_win32.cpp).
#pragma once

#include <cstddef>
#include <cstdint>

namespace kalibrex::aspi_spti {

// CTL_CODE: device type, required access, function and transfer method packed into one control code.
constexpr std::uint32_t ControlCode(std::uint32_t device_type, std::uint32_t function, std::uint32_t method,
                                    std::uint32_t access) {
  return (device_type << 16) | (access << 14) | (function << 2) | method;
}
inline constexpr std::uint32_t kDeviceController = 0x04;   // the SCSI requests' device type
inline constexpr std::uint32_t kDeviceMassStorage = 0x2D;  // the storage requests' device type
inline constexpr std::uint32_t kDeviceCdRom = 0x02;        // the CD-ROM class driver's own requests
inline constexpr std::uint32_t kDeviceFileSystem = 0x09;   // requests to the file system on a volume
inline constexpr std::uint32_t kMethodBuffered = 0;
inline constexpr std::uint32_t kAnyAccess = 0;
inline constexpr std::uint32_t kReadAccess = 1;
inline constexpr std::uint32_t kReadWriteAccess = 3;

// Sends one CDB with the data buffer in place; needs a handle opened for reading and writing.
inline constexpr std::uint32_t kIoctlScsiPassThroughDirect =
    ControlCode(kDeviceController, 0x0405, kMethodBuffered, kReadWriteAccess);
// The port, bus, target and LUN behind a device handle; any handle will do.
inline constexpr std::uint32_t kIoctlScsiGetAddress =
    ControlCode(kDeviceController, 0x0406, kMethodBuffered, kAnyAccess);
// The device's type and identity strings; any handle will do.
inline constexpr std::uint32_t kIoctlStorageQueryProperty =
    ControlCode(kDeviceMassStorage, 0x0500, kMethodBuffered, kAnyAccess);

// Holding a drive for one program (see spti_hold.h).
inline constexpr std::uint32_t kFsctlLockVolume = ControlCode(kDeviceFileSystem, 6, kMethodBuffered, kAnyAccess);
inline constexpr std::uint32_t kFsctlUnlockVolume = ControlCode(kDeviceFileSystem, 7, kMethodBuffered, kAnyAccess);
inline constexpr std::uint32_t kFsctlDismountVolume = ControlCode(kDeviceFileSystem, 8, kMethodBuffered, kAnyAccess);
inline constexpr std::uint32_t kFsctlIsVolumeMounted = ControlCode(kDeviceFileSystem, 10, kMethodBuffered, kAnyAccess);
// Windows Vista and later: the class driver takes requests from this handle only.
inline constexpr std::uint32_t kIoctlCdromExclusiveAccess =
    ControlCode(kDeviceCdRom, 0x0017, kMethodBuffered, kReadAccess);
// Media-change notification (the class driver's polling of the drive) off and on again.
inline constexpr std::uint32_t kIoctlStorageMcnControl =
    ControlCode(kDeviceMassStorage, 0x0251, kMethodBuffered, kAnyAccess);

inline constexpr std::uint32_t kExclusiveAccessLockDevice = 1;
inline constexpr std::uint32_t kExclusiveAccessUnlockDevice = 2;
inline constexpr std::size_t kExclusiveCallerLength = 64;

struct CdromExclusiveAccess {
  std::uint32_t RequestType;
  std::uint32_t Flags;
};

// The lock request names its caller, so that whoever else wants the drive can be told who has it.
struct CdromExclusiveLock {
  CdromExclusiveAccess Access;
  std::uint8_t CallerName[kExclusiveCallerLength];  // zero-terminated; letters and digits
};

struct PreventMediaRemoval {
  std::uint8_t PreventMediaRemoval;  // 1: notification off
};

// DataIn of a pass-through request.
inline constexpr std::uint8_t kDataOut = 0;
inline constexpr std::uint8_t kDataIn = 1;
inline constexpr std::uint8_t kDataUnspecified = 2;

// The longest time-out the pass-through request accepts, in seconds (30 hours).
inline constexpr std::uint32_t kMaxTimeoutSeconds = 108000;

struct ScsiPassThroughDirect {
  std::uint16_t Length;  // of this record
  std::uint8_t ScsiStatus;
  std::uint8_t PathId;
  std::uint8_t TargetId;
  std::uint8_t Lun;
  std::uint8_t CdbLength;
  std::uint8_t SenseInfoLength;  // room for sense on the way in, sense bytes returned on the way out
  std::uint8_t DataIn;
  std::uint32_t DataTransferLength;  // bytes to move on the way in, bytes moved on the way out
  std::uint32_t TimeOutValue;        // seconds
  void* DataBuffer;
  std::uint32_t SenseInfoOffset;  // from the start of this record to the sense buffer
  std::uint8_t Cdb[16];
};

struct ScsiAddress {
  std::uint32_t Length;  // of this record
  std::uint8_t PortNumber;
  std::uint8_t PathId;
  std::uint8_t TargetId;
  std::uint8_t Lun;
};

inline constexpr std::uint32_t kStorageDeviceProperty = 0;
inline constexpr std::uint32_t kPropertyStandardQuery = 0;

struct StoragePropertyQuery {
  std::uint32_t PropertyId;
  std::uint32_t QueryType;
  std::uint8_t AdditionalParameters[1];
};

// The head of the device descriptor; the strings follow it, each found by its offset from the record's start
// (0 when the device gives none).
struct StorageDeviceDescriptor {
  std::uint32_t Version;
  std::uint32_t Size;
  std::uint8_t DeviceType;  // SCSI peripheral device type: 5 for a CD/DVD device
  std::uint8_t DeviceTypeModifier;
  std::uint8_t RemovableMedia;
  std::uint8_t CommandQueueing;
  std::uint32_t VendorIdOffset;
  std::uint32_t ProductIdOffset;
  std::uint32_t ProductRevisionOffset;
  std::uint32_t SerialNumberOffset;
  std::uint32_t BusType;
  std::uint32_t RawPropertiesLength;
  std::uint8_t RawDeviceProperties[1];
};

static_assert(offsetof(ScsiPassThroughDirect, DataTransferLength) == 12);
static_assert(offsetof(ScsiPassThroughDirect, DataBuffer) == (sizeof(void*) == 4 ? 20 : 24));
static_assert(sizeof(CdromExclusiveLock) == 72);
static_assert(sizeof(ScsiAddress) == 8);
static_assert(sizeof(StoragePropertyQuery) == 12);
static_assert(offsetof(StorageDeviceDescriptor, VendorIdOffset) == 12);
static_assert(offsetof(StorageDeviceDescriptor, RawDeviceProperties) == 36);

// The Windows error codes the layer tells apart (GetLastError values).
inline constexpr std::uint32_t kErrorInvalidFunction = 1;
inline constexpr std::uint32_t kErrorFileNotFound = 2;
inline constexpr std::uint32_t kErrorPathNotFound = 3;
inline constexpr std::uint32_t kErrorAccessDenied = 5;
inline constexpr std::uint32_t kErrorInvalidHandle = 6;
inline constexpr std::uint32_t kErrorSharingViolation = 32;
inline constexpr std::uint32_t kErrorLockViolation = 33;
inline constexpr std::uint32_t kErrorNotSupported = 50;
inline constexpr std::uint32_t kErrorInvalidParameter = 87;
inline constexpr std::uint32_t kErrorSemTimeout = 121;
inline constexpr std::uint32_t kErrorBusy = 170;
inline constexpr std::uint32_t kErrorNoSuchDevice = 433;
inline constexpr std::uint32_t kErrorIoDevice = 1117;
inline constexpr std::uint32_t kErrorDeviceNotConnected = 1167;
inline constexpr std::uint32_t kErrorDeviceRemoved = 1617;

}  // namespace kalibrex::aspi_spti
