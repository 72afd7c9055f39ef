/*
 * Fills and checks ASPI records for a layer that shows its drives as targets 0 to drives-1 of one
 * adapter, LUN 0 only. The device-type answer goes through AddressStatus, while the inquiry answer
 * checks the adapter and drive count itself. Every sense write is bounded by SenseAreaSpan, so a
 * small SRB_SenseLen limits both clearing and copying.
 */
#include "platform/aspi/layer_requests.h"

#include <algorithm>
#include <cstring>

namespace kalibrex::aspi {
namespace {

// Blank-fills the field, then copies at most N bytes of text with no terminating NUL; a longer
// name is cut at N.
template <std::size_t N>
void CopyPadded(std::uint8_t (&field)[N], const char* text) {
  std::memset(field, ' ', N);
  std::memcpy(field, text, std::min(N, std::strlen(text)));
}

std::size_t SenseAreaSpan(const SRB_ExecSCSICmd& srb) {
  // SRB_SenseLen comes from the caller and may exceed SenseArea: 255 gives 16, while 14 gives 14.
  return std::min<std::size_t>(srb.SRB_SenseLen, sizeof(srb.SenseArea));
}

}  // namespace

std::uint8_t AddressStatus(std::size_t drives, std::uint8_t adapter, std::uint8_t target, std::uint8_t lun) {
  // The adapter is checked before the target, so a wrong adapter is SS_INVALID_HA even with drives
  // present.
  if (adapter != kLayerAdapter || drives == 0) return SS_INVALID_HA;
  if (lun != 0 || target >= drives) return SS_NO_DEVICE;
  return SS_COMP;
}

std::uint8_t AnswerHostAdapterInquiry(SRB_HAInquiry& srb, std::size_t drives, const char* manager,
                                      const char* identifier) {
  // Set before the adapter check, so asking for adapter 1 with two drives still reports one
  // adapter beside SS_INVALID_HA.
  srb.HA_Count = drives == 0 ? 0 : 1;
  if (srb.SRB_HaId != kLayerAdapter || drives == 0) return SS_INVALID_HA;
  const auto targets = static_cast<std::uint8_t>(drives);
  // An id no drive uses: ASPI clients skip the adapter's own id when they scan.
  srb.HA_SCSI_ID = targets;
  CopyPadded(srb.HA_ManagerId, manager);
  CopyPadded(srb.HA_Identifier, identifier);
  // With 2 drives the targets are 0 and 1, so this byte and HA_SCSI_ID are both 2.
  srb.HA_Unique[3] = targets;
  return SS_COMP;
}

std::uint8_t AnswerDeviceType(SRB_GDEVBlock& srb, std::size_t drives) {
  const std::uint8_t status = AddressStatus(drives, srb.SRB_HaId, srb.SRB_Target, srb.SRB_Lun);
  srb.SRB_DeviceType = status == SS_COMP ? kOpticalDeviceType : kDeviceTypeUnknown;
  return status;
}

std::uint8_t AnswerTimeouts(SRB_GetSetTimeouts& srb, std::uint32_t& kept) {
  // Masking both flags sends a record with both directions set, or neither, to the SS_ERR default.
  switch (srb.SRB_Flags & (SRB_DIR_IN | SRB_DIR_OUT)) {
    case SRB_DIR_OUT: {
      const std::uint32_t asked = srb.SRB_Timeout;  // by value: the packed field is unaligned
      kept = asked != 0 ? asked : kDefaultTimeoutHalfSeconds;
      return SS_COMP;
    }
    case SRB_DIR_IN: srb.SRB_Timeout = kept; return SS_COMP;
    default: return SS_ERR;
  }
}

bool HasSendableShape(const SRB_ExecSCSICmd& srb) {
  if (srb.SRB_CDBLen == 0 || srb.SRB_CDBLen > sizeof(srb.CDBByte)) return false;
  const bool in = (srb.SRB_Flags & SRB_DIR_IN) != 0;
  const bool out = (srb.SRB_Flags & SRB_DIR_OUT) != 0;
  if (in && out) return false;
  // A zero-length transfer may have a null buffer.
  if ((in || out) && srb.SRB_BufLen != 0 && srb.SRB_BufPointer == nullptr) return false;
  return true;
}

void CopySense(SRB_ExecSCSICmd& srb, const std::uint8_t* sense, std::size_t available) {
  const std::size_t span = SenseAreaSpan(srb);
  std::memset(srb.SenseArea, 0, span);
  // An 18-byte fixed sense with SRB_SenseLen 14 copies 14 bytes.
  const std::size_t copied = std::min(available, span);
  if (copied != 0) std::memcpy(srb.SenseArea, sense, copied);
}

std::uint8_t ApplyNotSent(SRB_ExecSCSICmd& srb) {
  srb.SRB_HaStat = HASTAT_OK;
  srb.SRB_TargStat = STATUS_GOOD;
  std::memset(srb.SenseArea, 0, SenseAreaSpan(srb));
  return SS_ERR;
}

}  // namespace kalibrex::aspi
