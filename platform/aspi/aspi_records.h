// The request records of the ASPI for Win32 layer and its two entry points.
//
// PORTING: every layer library (real drives, simulated drives) exports GetASPI32SupportInfo and
// SendASPI32Command with C linkage and reads these records exactly as laid out here. The layout is the layer's
// published byte layout with 1-byte packing. On a 32-bit build the two pointer fields of SRB_ExecSCSICmd are
// 4 bytes wide and every offset is the published one; on a 64-bit build they widen to 8 bytes and the fields
// after them move, as the static_asserts below record. Both sides of the seam are built from this header.
//
// Request rules a layer must keep:
//  - SC_HA_INQUIRY, SC_GET_DEV_TYPE and SC_GETSET_TIMEOUTS complete inside SendASPI32Command; its return value
//    is the record's SRB_Status.
//  - SC_EXEC_SCSI_CMD may return SS_PENDING at once and finish later on any thread: the layer then fills the
//    data buffer and SenseArea first and stores SRB_Status last (release order, see StoreSrbStatus). Callers
//    poll SRB_Status with LoadSrbStatus.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace kalibrex::aspi {

// Commands.
inline constexpr std::uint8_t SC_HA_INQUIRY = 0x00;
inline constexpr std::uint8_t SC_GET_DEV_TYPE = 0x01;
inline constexpr std::uint8_t SC_EXEC_SCSI_CMD = 0x02;
inline constexpr std::uint8_t SC_GETSET_TIMEOUTS = 0x08;
// Our own request, answered only by our own layers (any other layer answers SS_INVALID_CMD): hold a device for
// this process alone, or let it go. See SRB_KxHoldDevice.
inline constexpr std::uint8_t SC_KX_HOLD_DEVICE = 0xE0;
// Our own request too: the layer's name for a device (its path), for lists and reports. See SRB_KxDeviceName.
inline constexpr std::uint8_t SC_KX_DEVICE_NAME = 0xE1;

// Status values.
inline constexpr std::uint8_t SS_PENDING = 0x00;
inline constexpr std::uint8_t SS_COMP = 0x01;
inline constexpr std::uint8_t SS_ABORTED = 0x02;
inline constexpr std::uint8_t SS_ERR = 0x04;
inline constexpr std::uint8_t SS_INVALID_CMD = 0x80;
inline constexpr std::uint8_t SS_INVALID_HA = 0x81;
inline constexpr std::uint8_t SS_NO_DEVICE = 0x82;

// SRB_Flags.
inline constexpr std::uint8_t SRB_DIR_IN = 0x08;
inline constexpr std::uint8_t SRB_DIR_OUT = 0x10;

// Host adapter status and target status reported after SC_EXEC_SCSI_CMD.
inline constexpr std::uint8_t HASTAT_OK = 0x00;
// Data over-run or under-run: more or fewer bytes moved than the request said.
inline constexpr std::uint8_t HASTAT_DO_DU = 0x12;
inline constexpr std::uint8_t STATUS_GOOD = 0x00;
inline constexpr std::uint8_t STATUS_CHKCOND = 0x02;

inline constexpr std::size_t SENSE_LEN = 14;

#pragma pack(push, 1)

struct SRB_Header {
  std::uint8_t SRB_Cmd;
  std::uint8_t SRB_Status;
  std::uint8_t SRB_HaId;
  std::uint8_t SRB_Flags;
  std::uint32_t SRB_Hdr_Rsvd;
};

struct SRB_HAInquiry {
  std::uint8_t SRB_Cmd;
  std::uint8_t SRB_Status;
  std::uint8_t SRB_HaId;
  std::uint8_t SRB_Flags;
  std::uint32_t SRB_Hdr_Rsvd;
  std::uint8_t HA_Count;
  std::uint8_t HA_SCSI_ID;
  std::uint8_t HA_ManagerId[16];
  std::uint8_t HA_Identifier[16];
  std::uint8_t HA_Unique[16];  // byte 3: maximum number of targets, 0 meaning 8
  std::uint16_t HA_Rsvd1;
};

struct SRB_GDEVBlock {
  std::uint8_t SRB_Cmd;
  std::uint8_t SRB_Status;
  std::uint8_t SRB_HaId;
  std::uint8_t SRB_Flags;
  std::uint32_t SRB_Hdr_Rsvd;
  std::uint8_t SRB_Target;
  std::uint8_t SRB_Lun;
  std::uint8_t SRB_DeviceType;  // 5: CD/DVD device
  std::uint8_t SRB_Rsvd1;
};

struct SRB_ExecSCSICmd {
  std::uint8_t SRB_Cmd;
  std::uint8_t SRB_Status;
  std::uint8_t SRB_HaId;
  std::uint8_t SRB_Flags;
  std::uint32_t SRB_Hdr_Rsvd;
  std::uint8_t SRB_Target;
  std::uint8_t SRB_Lun;
  std::uint16_t SRB_Rsvd1;
  std::uint32_t SRB_BufLen;
  std::uint8_t* SRB_BufPointer;
  std::uint8_t SRB_SenseLen;
  std::uint8_t SRB_CDBLen;
  std::uint8_t SRB_HaStat;
  std::uint8_t SRB_TargStat;
  void* SRB_PostProc;
  std::uint8_t SRB_Rsvd2[20];
  std::uint8_t CDBByte[16];
  std::uint8_t SenseArea[SENSE_LEN + 2];
};

struct SRB_GetSetTimeouts {
  std::uint8_t SRB_Cmd;
  std::uint8_t SRB_Status;
  std::uint8_t SRB_HaId;
  std::uint8_t SRB_Flags;  // SRB_DIR_OUT: set
  std::uint32_t SRB_Hdr_Rsvd;
  std::uint8_t SRB_Target;
  std::uint8_t SRB_Lun;
  std::uint32_t SRB_Timeout;  // half-seconds
};

// SC_KX_HOLD_DEVICE: completes inside SendASPI32Command, its return value is SRB_Status.
//  - SRB_Hold 1: from now on this process is the device's only user (Linux: the sg node and its block device
//    opened exclusively, media-change polling paused; Windows: volume locked and dismounted, exclusive access,
//    media-change notification off). SS_COMP when held (holding twice is a no-op); SS_ERR when someone else
//    holds or uses the device (then nothing was sent to it and nothing is held); SS_NO_DEVICE for an unknown
//    device. SRB_Reason receives one line for the user when the hold fails (NUL-terminated, may be empty).
//  - SRB_Hold 0: release everything the hold took, restoring what it changed. SS_COMP (also when not held).
// A layer that answers SS_INVALID_CMD cannot hold: the caller goes on as before.
// Commands to a held device go through what the hold opened, and whatever the operating system sends to the
// device because of the hold itself (Linux: its media check when the block device is claimed) is over before the
// request answers. A layer unloaded, or a process ending
// normally, with devices held lets them go as a release would. The system holds a drive from the first command of
// its selection until its update has ended, and lets every held drive go at every ending.
struct SRB_KxHoldDevice {
  std::uint8_t SRB_Cmd;
  std::uint8_t SRB_Status;
  std::uint8_t SRB_HaId;
  std::uint8_t SRB_Flags;
  std::uint32_t SRB_Hdr_Rsvd;
  std::uint8_t SRB_Target;
  std::uint8_t SRB_Lun;
  std::uint8_t SRB_Hold;  // 1 hold, 0 release
  std::uint8_t SRB_Rsvd1;
  char SRB_Reason[160];
};

// SC_KX_DEVICE_NAME: completes inside SendASPI32Command, its return value is SRB_Status. SS_COMP with the
// device's name in SRB_Name (NUL-terminated: "/dev/sg1", "\\.\CdRom0"); SS_NO_DEVICE for an unknown device. It
// sends nothing to the device. A layer that answers SS_INVALID_CMD has no names: the caller names the address.
struct SRB_KxDeviceName {
  std::uint8_t SRB_Cmd;
  std::uint8_t SRB_Status;
  std::uint8_t SRB_HaId;
  std::uint8_t SRB_Flags;
  std::uint32_t SRB_Hdr_Rsvd;
  std::uint8_t SRB_Target;
  std::uint8_t SRB_Lun;
  std::uint8_t SRB_Rsvd1[2];
  char SRB_Name[120];
};

#pragma pack(pop)

static_assert(sizeof(SRB_Header) == 8);
static_assert(sizeof(SRB_HAInquiry) == 60);
static_assert(offsetof(SRB_HAInquiry, HA_Count) == 8);
static_assert(offsetof(SRB_HAInquiry, HA_Unique) == 42);
static_assert(sizeof(SRB_GDEVBlock) == 12);
static_assert(offsetof(SRB_GDEVBlock, SRB_DeviceType) == 10);
static_assert(sizeof(SRB_GetSetTimeouts) == 14);
static_assert(sizeof(SRB_KxHoldDevice) == 172);
static_assert(sizeof(SRB_KxDeviceName) == 132);
static_assert(offsetof(SRB_GetSetTimeouts, SRB_Timeout) == 10);
static_assert(offsetof(SRB_ExecSCSICmd, SRB_Target) == 8);
static_assert(offsetof(SRB_ExecSCSICmd, SRB_BufLen) == 12);
static_assert(offsetof(SRB_ExecSCSICmd, SRB_BufPointer) == 16);
inline constexpr std::size_t kPointerWidth = sizeof(void*);
static_assert(offsetof(SRB_ExecSCSICmd, SRB_SenseLen) == 16 + kPointerWidth);
static_assert(offsetof(SRB_ExecSCSICmd, SRB_PostProc) == 20 + kPointerWidth);
static_assert(offsetof(SRB_ExecSCSICmd, CDBByte) == 40 + 2 * kPointerWidth);
static_assert(offsetof(SRB_ExecSCSICmd, SenseArea) == 56 + 2 * kPointerWidth);
static_assert(sizeof(SRB_ExecSCSICmd) == 72 + 2 * kPointerWidth);  // 80 on a 32-bit build

// SRB_Status of an execute request is written by the layer's thread while the caller polls it.
inline std::uint8_t LoadSrbStatus(const std::uint8_t& status) {
  return std::atomic_ref<std::uint8_t>(const_cast<std::uint8_t&>(status)).load(std::memory_order_acquire);
}
inline void StoreSrbStatus(std::uint8_t& status, std::uint8_t value) {
  std::atomic_ref<std::uint8_t>(status).store(value, std::memory_order_release);
}

// The two entry points every layer exports with C linkage.
using GetASPI32SupportInfoFn = std::uint32_t (*)();
using SendASPI32CommandFn = std::uint32_t (*)(void* srb);

}  // namespace kalibrex::aspi

// Declarations for the layer libraries themselves.
extern "C" {
std::uint32_t GetASPI32SupportInfo();
std::uint32_t SendASPI32Command(void* srb);
}
