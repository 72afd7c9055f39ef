#include "drive/aspi_transport.h"

#include <algorithm>
#include <cstring>
#include <thread>

#include "drive/enumeration.h"
#include "frontend/ui_hooks.h"

namespace kalibrex {

void AspiTransport::Prepare(const CommandRequest& block) {
  std::memset(&record_, 0, sizeof record_);
  record_.SRB_Cmd = aspi::SC_EXEC_SCSI_CMD;
  record_.SRB_HaId = static_cast<std::uint8_t>((block.target >> 8) & 0xFF);
  record_.SRB_Target = static_cast<std::uint8_t>(block.target & 0xFF);
  record_.SRB_BufPointer = TransferBuffer;
  record_.SRB_SenseLen = aspi::SENSE_LEN;
  record_.SRB_CDBLen = kCdbLength;
}

bool AspiTransport::Execute(const CommandRequest& block, bool processMessages) {
  std::memset(SenseData, 0, sizeof SenseData);
  // Without a layer (never loaded, or released on the way out) nothing may reach a drive.
  if (!SendASPI32CommandEntry || block.target == kNoTarget) return false;
  // The layer moves SRB_BufLen bytes through TransferBuffer; a longer request would run past it.
  if (block.transferLength > kTransferBufferSize) return false;

  record_.SRB_Flags = block.direction == Direction::In    ? aspi::SRB_DIR_IN
                      : block.direction == Direction::Out ? aspi::SRB_DIR_OUT
                                                          : 0;
  record_.SRB_BufLen = block.transferLength;
  // An Out command only reads its buffer, so it may point at read-only bytes.
  record_.SRB_BufPointer = block.outSource != nullptr && block.direction == Direction::Out
                               ? const_cast<std::uint8_t*>(block.outSource)
                               : TransferBuffer;
  std::memcpy(record_.CDBByte, block.cdb, kCdbLength);
  aspi::StoreSrbStatus(record_.SRB_Status, aspi::SS_PENDING);

  SendASPI32CommandEntry(&record_);
  // The layer completes the request on its own thread; its time-out ends a command that never completes.
  while (aspi::LoadSrbStatus(record_.SRB_Status) == aspi::SS_PENDING) std::this_thread::yield();

  if (processMessages) ui::ProcessMessages();
  const std::size_t senseBytes =
      std::min<std::size_t>({record_.SRB_SenseLen, sizeof record_.SenseArea, kSenseDataSize});
  std::memcpy(SenseData, record_.SenseArea, senseBytes);
  return aspi::LoadSrbStatus(record_.SRB_Status) == aspi::SS_COMP;
}

bool AspiTransport::SetTimeout(std::uint32_t seconds) {
  if (!SendASPI32CommandEntry) return false;
  aspi::SRB_GetSetTimeouts srb;
  std::memset(&srb, 0, sizeof srb);
  srb.SRB_Cmd = aspi::SC_GETSET_TIMEOUTS;
  srb.SRB_Flags = aspi::SRB_DIR_OUT;
  srb.SRB_HaId = record_.SRB_HaId;
  srb.SRB_Target = record_.SRB_Target;
  srb.SRB_Lun = record_.SRB_Lun;
  srb.SRB_Timeout = seconds * 2;
  SendASPI32CommandEntry(&srb);
  return srb.SRB_Status == aspi::SS_COMP;
}

AspiTransport& TheAspiTransport() {
  static AspiTransport transport;
  return transport;
}

}  // namespace kalibrex
