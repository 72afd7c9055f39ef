#include "platform/aspi-sg/sg_execute.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "platform/aspi/layer_requests.h"

namespace kalibrex::aspi_sg {
namespace {

using namespace kalibrex::aspi;

// Linux host_status (DID_*) and driver_status (DRIVER_*) values; the kernel's own headers for them are not
// exported to user space.
constexpr unsigned DID_OK = 0x00;
constexpr unsigned DID_NO_CONNECT = 0x01;
constexpr unsigned DID_TIME_OUT = 0x03;
constexpr unsigned DID_BAD_TARGET = 0x04;
constexpr unsigned DID_PARITY = 0x06;
constexpr unsigned DID_RESET = 0x08;
constexpr unsigned DRIVER_STATUS_MASK = 0x07;  // the upper bits are flags such as DRIVER_SENSE
constexpr unsigned DRIVER_TIMEOUT = 0x06;

std::uint8_t HostAdapterStatus(const sg_io_hdr_t& io) {
  if (io.host_status == DID_TIME_OUT || (io.driver_status & DRIVER_STATUS_MASK) == DRIVER_TIMEOUT) {
    return HASTAT_COMMAND_TIMEOUT;
  }
  switch (io.host_status) {
    case DID_OK: return HASTAT_OK;
    case DID_NO_CONNECT:
    case DID_BAD_TARGET: return HASTAT_SEL_TO;
    case DID_PARITY: return HASTAT_PARITY_ERROR;
    case DID_RESET: return HASTAT_BUS_RESET;
    default:
      // ASPI has no generic transport failure; a phase error is the closest and is never mistaken for success.
      return HASTAT_PHASE_ERR;
  }
}

// The SCSI status byte. Some low-level drivers fill only the shifted masked_status.
std::uint8_t TargetStatus(const sg_io_hdr_t& io) {
  if (io.status != 0) return io.status;
  return static_cast<std::uint8_t>(io.masked_status << 1);
}

}  // namespace

std::uint32_t TimeoutMs(std::uint32_t half_seconds, std::uint32_t default_half_seconds) {
  const std::uint64_t ms = std::uint64_t{half_seconds != 0 ? half_seconds : default_half_seconds} * 500;
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(ms, std::numeric_limits<std::uint32_t>::max()));
}

bool IsSendable(const SRB_ExecSCSICmd& srb) {
  if (!HasSendableShape(srb)) return false;
  const bool moves_data = (srb.SRB_Flags & (SRB_DIR_IN | SRB_DIR_OUT)) != 0;
  return !moves_data || srb.SRB_BufLen <= kMaxTransferLength;
}

std::uint32_t MovedBytes(const sg_io_hdr_t& io) {
  if (io.dxfer_direction == SG_DXFER_NONE) return 0;
  const std::uint32_t residual = io.resid > 0 ? static_cast<std::uint32_t>(io.resid) : 0;
  return io.dxfer_len - std::min(residual, io.dxfer_len);
}

sg_io_hdr_t BuildSgIo(SRB_ExecSCSICmd& srb, std::uint8_t* data, std::uint32_t timeout_ms, std::uint8_t* sense,
                      std::uint8_t sense_size) {
  sg_io_hdr_t io{};
  io.interface_id = 'S';
  io.dxfer_direction = SG_DXFER_NONE;
  if (srb.SRB_BufLen != 0) {
    if (srb.SRB_Flags & SRB_DIR_IN) io.dxfer_direction = SG_DXFER_FROM_DEV;
    if (srb.SRB_Flags & SRB_DIR_OUT) io.dxfer_direction = SG_DXFER_TO_DEV;
  }
  if (io.dxfer_direction != SG_DXFER_NONE) {
    io.dxfer_len = srb.SRB_BufLen;
    io.dxferp = data;
  }
  io.cmd_len = srb.SRB_CDBLen;
  io.cmdp = srb.CDBByte;
  io.mx_sb_len = sense_size;
  io.sbp = sense;
  io.timeout = timeout_ms;
  return io;
}

std::uint8_t ApplyOutcome(const sg_io_hdr_t& io, const std::uint8_t* sense, std::uint8_t sense_size,
                          SRB_ExecSCSICmd& srb) {
  srb.SRB_HaStat = HostAdapterStatus(io);
  srb.SRB_TargStat = TargetStatus(io);

  CopySense(srb, sense, std::min<std::size_t>(io.sb_len_wr, sense_size));

  // A drive that took fewer bytes than were sent (a USB bridge may say so only through the residual) has not
  // received what the command carries: a chunk cut short must never count as downloaded. A short answer to a
  // data-in command is ordinary and stays a success.
  if (io.dxfer_direction == SG_DXFER_TO_DEV && io.resid != 0 && srb.SRB_HaStat == HASTAT_OK) {
    srb.SRB_HaStat = HASTAT_DO_DU;
  }

  const bool good =
      srb.SRB_HaStat == HASTAT_OK && srb.SRB_TargStat == STATUS_GOOD && (io.driver_status & DRIVER_STATUS_MASK) == 0;
  return good ? SS_COMP : SS_ERR;
}

}  // namespace kalibrex::aspi_sg
