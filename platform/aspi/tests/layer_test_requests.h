// Requests for the real-drive layers' tests: the records as the system fills them, sent through the layer's own
// SendASPI32Command.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "platform/aspi/aspi_records.h"

namespace kalibrex::aspi::layer_tests {

inline constexpr std::uint8_t kInquiry[12] = {0x12, 0, 0, 0, 36, 0, 0, 0, 0, 0, 0, 0};
inline constexpr std::uint8_t kTestUnitReady[12] = {};
inline constexpr std::uint8_t kWriteBuffer[12] = {0x3b, 0x05, 0, 0, 0, 0, 0, 0, 8, 0, 0, 0};
inline constexpr std::uint8_t kVendorProbe[12] = {0xf3, 0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};

// Sends a request that completes inside the call and checks the rule that the return value is the stored
// SRB_Status.
template <class Record>
std::uint8_t Send(Record& record) {
  const std::uint32_t result = SendASPI32Command(&record);
  EXPECT_EQ(result, LoadSrbStatus(record.SRB_Status));
  return static_cast<std::uint8_t>(result);
}

inline SRB_HAInquiry HaInquiry(std::uint8_t adapter) {
  SRB_HAInquiry srb{};
  srb.SRB_Cmd = SC_HA_INQUIRY;
  srb.SRB_HaId = adapter;
  Send(srb);
  return srb;
}

inline SRB_GDEVBlock DeviceType(std::uint8_t adapter, std::uint8_t target, std::uint8_t lun) {
  SRB_GDEVBlock srb{};
  srb.SRB_Cmd = SC_GET_DEV_TYPE;
  srb.SRB_HaId = adapter;
  srb.SRB_Target = target;
  srb.SRB_Lun = lun;
  Send(srb);
  return srb;
}

// SC_GETSET_TIMEOUTS on adapter 0: sends `half_seconds` and hands back what the record holds afterwards.
inline std::uint8_t Timeouts(std::uint8_t target, std::uint8_t flags, std::uint32_t& half_seconds) {
  SRB_GetSetTimeouts srb{};
  srb.SRB_Cmd = SC_GETSET_TIMEOUTS;
  srb.SRB_Flags = flags;
  srb.SRB_Target = target;
  srb.SRB_Timeout = half_seconds;
  const std::uint8_t status = Send(srb);
  half_seconds = srb.SRB_Timeout;
  return status;
}

inline std::uint8_t SetTimeout(std::uint8_t target, std::uint32_t half_seconds) {
  return Timeouts(target, SRB_DIR_OUT, half_seconds);
}

// An execute record as the system prepares it: 12-byte CDB, 14 bytes of sense.
inline SRB_ExecSCSICmd Command(std::uint8_t target, const std::uint8_t (&cdb)[12], std::uint8_t flags,
                               std::uint8_t* buffer, std::size_t length) {
  SRB_ExecSCSICmd srb{};
  srb.SRB_Cmd = SC_EXEC_SCSI_CMD;
  srb.SRB_Target = target;
  srb.SRB_Flags = flags;
  srb.SRB_BufLen = static_cast<std::uint32_t>(length);
  srb.SRB_BufPointer = buffer;
  srb.SRB_SenseLen = SENSE_LEN;
  srb.SRB_CDBLen = 12;
  std::memcpy(srb.CDBByte, cdb, 12);
  return srb;
}
inline SRB_ExecSCSICmd Command(std::uint8_t target, const std::uint8_t (&cdb)[12], std::uint8_t flags,
                               std::vector<std::uint8_t>& buffer) {
  return Command(target, cdb, flags, buffer.data(), buffer.size());
}

}  // namespace kalibrex::aspi::layer_tests
