// The request handling both real-drive layers share: one host adapter whose targets are the drives found, the
// per-target time-outs, and the checks and sense copy of an execute request. Each layer keeps its own drives,
// locking and platform; these functions only read and fill the records.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/aspi/aspi_records.h"

namespace kalibrex::aspi {

// The one adapter a real-drive layer presents.
inline constexpr std::uint8_t kLayerAdapter = 0;
// Target ids and HA_Unique byte 3 are single bytes.
inline constexpr std::size_t kMaxLayerDrives = 255;
inline constexpr std::uint8_t kOpticalDeviceType = 5;
inline constexpr std::uint8_t kDeviceTypeUnknown = 0x1F;
// A target's time-out until SC_GETSET_TIMEOUTS sets one: 60 s, enough for a drive spinning up a disc.
inline constexpr std::uint32_t kDefaultTimeoutHalfSeconds = 120;

// Host adapter status values of the ASPI layer beyond HASTAT_OK.
inline constexpr std::uint8_t HASTAT_COMMAND_TIMEOUT = 0x0B;
inline constexpr std::uint8_t HASTAT_BUS_RESET = 0x0E;
inline constexpr std::uint8_t HASTAT_PARITY_ERROR = 0x0F;
inline constexpr std::uint8_t HASTAT_SEL_TO = 0x11;
inline constexpr std::uint8_t HASTAT_PHASE_ERR = 0x14;

// SS_COMP when a drive answers at the address, else SS_INVALID_HA (no such adapter, or no drives at all) or
// SS_NO_DEVICE (an empty target or a LUN other than 0).
std::uint8_t AddressStatus(std::size_t drives, std::uint8_t adapter, std::uint8_t target, std::uint8_t lun);

// Answers SC_HA_INQUIRY for one adapter with `drives` targets; the two names are blank-padded into their fields.
std::uint8_t AnswerHostAdapterInquiry(SRB_HAInquiry& srb, std::size_t drives, const char* manager,
                                      const char* identifier);

// Answers SC_GET_DEV_TYPE: every target is a CD/DVD drive.
std::uint8_t AnswerDeviceType(SRB_GDEVBlock& srb, std::size_t drives);

// Answers SC_GETSET_TIMEOUTS for an existing target whose time-out is `kept`: SRB_DIR_OUT sets it (0 asks for
// kDefaultTimeoutHalfSeconds, so a command is never left without a limit), SRB_DIR_IN reads it back, anything
// else is SS_ERR.
std::uint8_t AnswerTimeouts(SRB_GetSetTimeouts& srb, std::uint32_t& kept);

// False for a record no layer sends: no CDB or one longer than CDBByte, both direction flags, or a data transfer
// without a buffer.
bool HasSendableShape(const SRB_ExecSCSICmd& srb);

// Clears SenseArea and copies up to `available` bytes of `sense` into it, within min(SRB_SenseLen, its size):
// a command without sense never shows the sense of an earlier one.
void CopySense(SRB_ExecSCSICmd& srb, const std::uint8_t* sense, std::size_t available);

// Fills the record for a request that never reached the drive and returns SS_ERR.
std::uint8_t ApplyNotSent(SRB_ExecSCSICmd& srb);

}  // namespace kalibrex::aspi
