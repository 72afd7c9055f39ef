// Translation of an ASPI execute record to one SG_IO request and of its outcome back to the record.
#pragma once

#include <scsi/sg.h>

#include <cstdint>

#include "platform/aspi/aspi_records.h"

namespace kalibrex::aspi_sg {

// Milliseconds for SG_IO from an ASPI timeout in half-seconds; 0 stands for `default_half_seconds`.
std::uint32_t TimeoutMs(std::uint32_t half_seconds, std::uint32_t default_half_seconds);

// The largest transfer a command may ask for: the 16-bit length fields of the drive commands say no more.
inline constexpr std::uint32_t kMaxTransferLength = 65535;

// False for a record the layer refuses to send: one aspi::HasSendableShape refuses, or a transfer longer than
// kMaxTransferLength.
bool IsSendable(const aspi::SRB_ExecSCSICmd& srb);

// The bytes the drive actually moved: the transfer length less the residual count, never outside it.
std::uint32_t MovedBytes(const sg_io_hdr_t& io);

// The request for a sendable record. The CDB is the record's own; data moves to or from `data` (the record's
// buffer, or a bounce buffer of SRB_BufLen bytes); sense goes to `sense`.
sg_io_hdr_t BuildSgIo(aspi::SRB_ExecSCSICmd& srb, std::uint8_t* data, std::uint32_t timeout_ms, std::uint8_t* sense,
                      std::uint8_t sense_size);

// Fills SRB_HaStat, SRB_TargStat and SenseArea from a finished request and returns the SRB_Status to store:
// SS_COMP only for a good command. A data-out command with a residual is not good: HASTAT_DO_DU. SenseArea is
// written in its first min(SRB_SenseLen, its size) bytes only.
std::uint8_t ApplyOutcome(const sg_io_hdr_t& io, const std::uint8_t* sense, std::uint8_t sense_size,
                          aspi::SRB_ExecSCSICmd& srb);

}  // namespace kalibrex::aspi_sg
