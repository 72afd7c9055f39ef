// Translation of an ASPI execute record to one pass-through request and of its outcome back to the record.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "platform/aspi-spti/spti_records.h"
#include "platform/aspi/aspi_records.h"

namespace kalibrex::aspi_spti {

// The longest transfer the layer sends: what the length fields of the program's drive commands can say.
inline constexpr std::uint32_t kMaxTransferLength = 65535;

// Room for descriptor-format sense as well; only the first bytes reach SenseArea.
inline constexpr std::uint8_t kSenseRoom = 32;

// The request with its sense buffer behind it, one block as the driver expects them.
struct PassThroughBlock {
  ScsiPassThroughDirect request;
  std::uint8_t sense[kSenseRoom];
};

// The command's data in memory aligned for any adapter. The driver refuses a buffer that misses the adapter's
// alignment, and the program's buffer is only byte-aligned, so the data always travels through this copy.
class AlignedData {
 public:
  explicit AlignedData(std::size_t size);
  std::uint8_t* data() const { return data_; }
  std::size_t size() const { return size_; }

 private:
  std::unique_ptr<std::uint8_t[]> storage_;
  std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
};

// Seconds for the pass-through request from an ASPI time-out in half-seconds, rounded up; 0 stands for
// `default_half_seconds`. At least 1 and at most what the request accepts.
std::uint32_t TimeoutSeconds(std::uint32_t half_seconds, std::uint32_t default_half_seconds);

// Bytes a sendable record moves: SRB_BufLen with a direction flag, else 0.
std::uint32_t TransferLength(const aspi::SRB_ExecSCSICmd& srb);

// The request for a sendable record; `data` has TransferLength(srb) bytes and receives the bytes to send.
PassThroughBlock BuildPassThrough(const aspi::SRB_ExecSCSICmd& srb, const std::optional<ScsiAddress>& address,
                                  std::uint32_t timeout_seconds, AlignedData& data);

// Fills the data buffer (the bytes the drive sent, never more than asked for), SRB_HaStat, SRB_TargStat and
// SenseArea from a request the driver carried out, and returns the SRB_Status to store: SS_COMP only for GOOD
// with every byte of a data-out transfer taken. A data-out transfer the drive took only in part (a residual,
// as USB bridges report) is SS_ERR with SRB_HaStat HASTAT_DO_DU: the bytes it left out would never be sent.
// SenseArea is written in its first min(SRB_SenseLen, its size) bytes only.
std::uint8_t ApplyOutcome(const PassThroughBlock& block, const AlignedData& data, aspi::SRB_ExecSCSICmd& srb);

// Fills the record for a request that failed with a Windows error, in opening the drive or in the driver, and
// returns SS_ERR. SRB_HaStat tells a time-out, a drive that has gone and a transport failure from a refusal.
std::uint8_t ApplyWindowsError(std::uint32_t error, aspi::SRB_ExecSCSICmd& srb);

}  // namespace kalibrex::aspi_spti
