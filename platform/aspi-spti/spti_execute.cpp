/*
 * Translates one ASPI execute record to a pass-through request and its result back to the record.
 * The caller takes TransferLength, allocates an AlignedData of that size, and builds the request
 * with BuildPassThrough, which copies the bytes to send into the aligned copy. When the driver has
 * carried out the request, ApplyOutcome copies received bytes back and sets the statuses and
 * sense. A Windows error goes to ApplyWindowsError instead. The AlignedData must outlive the
 * request, because the request points into it.
 */
#include "platform/aspi-spti/spti_execute.h"

#include <algorithm>
#include <cstring>

#include "platform/aspi/layer_requests.h"

namespace kalibrex::aspi_spti {
namespace {

using namespace kalibrex::aspi;

// A page: more than any adapter's alignment requirement.
constexpr std::size_t kDataAlignment = 4096;

}  // namespace

AlignedData::AlignedData(std::size_t size) : size_(size) {
  // A zero size leaves data_ null, and BuildPassThrough then sends no data.
  if (size == 0) return;
  storage_ = std::make_unique<std::uint8_t[]>(size + kDataAlignment);
  const auto start = reinterpret_cast<std::uintptr_t>(storage_.get());
  // The extra kDataAlignment bytes leave room to step forward to the next page. Example: start %
  // 4096 = 100 moves 3996 bytes, and a start already on a page moves (4096 - 0) % 4096 = 0.
  data_ = storage_.get() + (kDataAlignment - start % kDataAlignment) % kDataAlignment;
}

std::uint32_t TimeoutSeconds(std::uint32_t half_seconds, std::uint32_t default_half_seconds) {
  // Worked in 64 bits so that half + 1 cannot wrap for 0xFFFFFFFF. Example: 5 half-seconds give (5
  // + 1) / 2 = 3 seconds, 1 gives 1, and 0 takes the default.
  const std::uint64_t half = half_seconds != 0 ? half_seconds : default_half_seconds;
  return static_cast<std::uint32_t>(std::clamp<std::uint64_t>((half + 1) / 2, 1, kMaxTimeoutSeconds));
}

std::uint32_t TransferLength(const SRB_ExecSCSICmd& srb) {
  // With no direction flag nothing is moved, even when SRB_BufLen is not 0.
  return (srb.SRB_Flags & (SRB_DIR_IN | SRB_DIR_OUT)) != 0 ? srb.SRB_BufLen : 0;
}

PassThroughBlock BuildPassThrough(const SRB_ExecSCSICmd& srb, const std::optional<ScsiAddress>& address,
                                  std::uint32_t timeout_seconds, AlignedData& data) {
  PassThroughBlock block{};
  ScsiPassThroughDirect& request = block.request;
  request.Length = sizeof(ScsiPassThroughDirect);
  if (address) {
    request.PathId = address->PathId;
    request.TargetId = address->TargetId;
    request.Lun = address->Lun;
  }
  request.CdbLength = srb.SRB_CDBLen;
  std::memcpy(request.Cdb, srb.CDBByte, srb.SRB_CDBLen);
  request.SenseInfoLength = kSenseRoom;
  // The offset is counted from the start of the block, which is why the request and its sense
  // buffer sit in one struct.
  request.SenseInfoOffset = offsetof(PassThroughBlock, sense);
  request.TimeOutValue = timeout_seconds;
  request.DataIn = kDataUnspecified;
  if (data.size() != 0) {
    // A record with SRB_DIR_IN set is sent as data-in whatever else its flags say.
    const bool in = (srb.SRB_Flags & SRB_DIR_IN) != 0;
    request.DataIn = in ? kDataIn : kDataOut;
    request.DataTransferLength = static_cast<std::uint32_t>(data.size());
    request.DataBuffer = data.data();
    // Bytes to send are copied into the aligned buffer before the request goes out. A data-in
    // buffer is filled by the driver instead.
    if (!in) std::memcpy(data.data(), srb.SRB_BufPointer, data.size());
  }
  return block;
}

std::uint8_t ApplyOutcome(const PassThroughBlock& block, const AlignedData& data, SRB_ExecSCSICmd& srb) {
  const ScsiPassThroughDirect& request = block.request;
  if (request.DataIn == kDataIn) {
    // The driver reports the bytes moved in DataTransferLength; a short answer is not a fault.
    const std::size_t moved = std::min<std::size_t>(request.DataTransferLength, data.size());
    if (moved != 0) std::memcpy(srb.SRB_BufPointer, data.data(), moved);
  }
  // After a data-out request DataTransferLength holds the bytes the drive took.
  const bool short_out = request.DataIn == kDataOut && request.DataTransferLength != data.size();
  srb.SRB_HaStat = short_out ? HASTAT_DO_DU : HASTAT_OK;
  srb.SRB_TargStat = request.ScsiStatus;

  // After the call SenseInfoLength holds the sense bytes returned, capped at kSenseRoom.
  CopySense(srb, block.sense, std::min<std::size_t>(request.SenseInfoLength, kSenseRoom));
  return request.ScsiStatus == STATUS_GOOD && !short_out ? SS_COMP : SS_ERR;
}

std::uint8_t ApplyWindowsError(std::uint32_t error, SRB_ExecSCSICmd& srb) {
  // The cases below then overwrite SRB_HaStat, and any other error keeps what ApplyNotSent left.
  ApplyNotSent(srb);
  switch (error) {
    case kErrorSemTimeout: srb.SRB_HaStat = HASTAT_COMMAND_TIMEOUT; break;
    case kErrorFileNotFound:
    case kErrorPathNotFound:
    case kErrorNoSuchDevice:
    case kErrorDeviceNotConnected:
    case kErrorDeviceRemoved: srb.SRB_HaStat = HASTAT_SEL_TO; break;
    // ASPI has no generic transport failure; a phase error is the closest and is never mistaken for success.
    case kErrorIoDevice: srb.SRB_HaStat = HASTAT_PHASE_ERR; break;
    default: break;  // refused before it reached the drive
  }
  return SS_ERR;
}

}  // namespace kalibrex::aspi_spti
