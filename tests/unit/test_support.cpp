/*
 * Shared test helpers: a scripted ASPI layer, a demo drive's answers, stamp builders and a full
 * reset of program state. FakeSend handles each request that reaches the installed entry points
 * and logs its kind in g_layer.requests. It answers from the FakeLayer's fields and callbacks, so
 * a test shapes the drive's behaviour by setting Layer() before the code under test runs.
 * ResetEverything is the usual start of a test: it clears each module's state and loads a fresh
 * ValidStamp. It then replaces g_layer with a default one, reinstalls it, and routes toolkit
 * output to a RecordingBackend.
 */
#include "test_support.h"

#include <algorithm>
#include <cstring>

#include "app/form_front_end.h"
#include "app/main_form.h"
#include "app/startup.h"
#include "drive/command.h"
#include "drive/enumeration.h"
#include "package/container.h"
#include "package/package.h"
#include "platform/aspi/aspi_records.h"
#include "platform/os/sleep_inhibitor.h"
#include "platform/toolkit/application.h"
#include "update/discovery.h"
#include "update/update_run.h"
#include "update/working_values.h"

namespace kalibrex::testing {

namespace {

// A single instance shared by FakeSend and Layer(); ResetEverything replaces it wholesale.
FakeLayer g_layer;

std::uint32_t FakeSupportInfo() { return g_layer.supportInfo; }

// Unknown command codes, and hold requests when no onHold handler is set, fall through to
// SS_INVALID_CMD.
std::uint32_t FakeSend(void* request) {
  auto* header = static_cast<aspi::SRB_Header*>(request);
  switch (header->SRB_Cmd) {
    case aspi::SC_HA_INQUIRY: {
      auto* srb = static_cast<aspi::SRB_HAInquiry*>(request);
      g_layer.requests.push_back("ha");
      // An adapter answers only when its index is in range and its entry is marked present; the
      // entry's second value goes into HA_Unique[3].
      const bool known = srb->SRB_HaId < g_layer.adapters.size() && g_layer.adapters[srb->SRB_HaId].first;
      if (known) srb->HA_Unique[3] = g_layer.adapters[srb->SRB_HaId].second;
      srb->SRB_Status = known ? aspi::SS_COMP : aspi::SS_INVALID_HA;
      return srb->SRB_Status;
    }
    case aspi::SC_GET_DEV_TYPE: {
      auto* srb = static_cast<aspi::SRB_GDEVBlock*>(request);
      g_layer.requests.push_back("dev");
      const int type = g_layer.deviceType(srb->SRB_HaId, srb->SRB_Target, srb->SRB_Lun);
      // A negative type from the callback means no device: the type byte becomes 0 and the status
      // SS_NO_DEVICE.
      srb->SRB_DeviceType = static_cast<std::uint8_t>(type < 0 ? 0 : type);
      srb->SRB_Status = type < 0 ? aspi::SS_NO_DEVICE : aspi::SS_COMP;
      return srb->SRB_Status;
    }
    case aspi::SC_GETSET_TIMEOUTS: {
      auto* srb = static_cast<aspi::SRB_GetSetTimeouts*>(request);
      g_layer.requests.push_back("timeout");
      const std::uint32_t halfSeconds = srb->SRB_Timeout;  // a packed field: read it, never bind to it
      g_layer.timeoutHalfSeconds.push_back(halfSeconds);
      srb->SRB_Status = g_layer.timeoutRequestsSucceed ? aspi::SS_COMP : aspi::SS_ERR;
      return srb->SRB_Status;
    }
    case aspi::SC_EXEC_SCSI_CMD: {
      auto* srb = static_cast<aspi::SRB_ExecSCSICmd*>(request);
      g_layer.requests.push_back("exec");
      SeenCommand seen;
      seen.ha = srb->SRB_HaId;
      seen.target = srb->SRB_Target;
      seen.lun = srb->SRB_Lun;
      // All 12 CDB bytes are copied whatever the command's length, so checks such as IsChunk can
      // always read the first three.
      seen.cdb.assign(srb->CDBByte, srb->CDBByte + 12);
      seen.flags = srb->SRB_Flags;
      seen.bufLen = srb->SRB_BufLen;
      // Outgoing data is recorded only for SRB_DIR_OUT; for other directions dataOut stays empty.
      if (srb->SRB_Flags == aspi::SRB_DIR_OUT)
        seen.dataOut.assign(srb->SRB_BufPointer, srb->SRB_BufPointer + srb->SRB_BufLen);
      g_layer.commands.push_back(seen);
      // The handler gets the stored record, so what it sees matches the entry in g_layer.commands.
      const Answer answer = g_layer.onExecute(g_layer.commands.back());
      // Answer data is clipped to the buffer length and copied only for SRB_DIR_IN; sense bytes
      // are clipped to SRB_SenseLen.
      const std::size_t in = std::min<std::size_t>(answer.dataIn.size(), srb->SRB_BufLen);
      if (srb->SRB_Flags == aspi::SRB_DIR_IN && in) std::memcpy(srb->SRB_BufPointer, answer.dataIn.data(), in);
      const std::size_t sense = std::min<std::size_t>(answer.sense.size(), srb->SRB_SenseLen);
      if (sense) std::memcpy(srb->SenseArea, answer.sense.data(), sense);
      // The outcome is stored in the SRB and the call returns SS_PENDING, so the caller reads the
      // result from SRB_Status.
      aspi::StoreSrbStatus(srb->SRB_Status, answer.ok ? aspi::SS_COMP : aspi::SS_ERR);
      return aspi::SS_PENDING;
    }
    case aspi::SC_KX_HOLD_DEVICE: {
      if (!g_layer.onHold) break;
      auto* srb = static_cast<aspi::SRB_KxHoldDevice*>(request);
      g_layer.requests.push_back((srb->SRB_Hold ? "hold " : "release ") + std::to_string(srb->SRB_Target));
      std::string reason;
      srb->SRB_Status = g_layer.onHold(srb->SRB_Target, srb->SRB_Hold != 0, reason);
      // The reason is cut to the field's size; a shorter reason leaves the rest of the field as it
      // was.
      std::memcpy(srb->SRB_Reason, reason.data(), std::min(reason.size(), sizeof srb->SRB_Reason));
      return srb->SRB_Status;
    }
  }
  return aspi::SS_INVALID_CMD;
}

}  // namespace

void FakeLayer::Install() { InstallAspiEntryPointsForTests(FakeSupportInfo, FakeSend); }

FakeLayer& Layer() { return g_layer; }

// Answers three commands with data; any other command gets a default Answer with no data.
Answer DemoDriveAnswer(const SeenCommand& command) {
  Answer answer;
  const auto& cdb = command.cdb;
  if (cdb[0] == 0x12) {
    // 36 bytes, with byte 0 set to 5 and the text starting at offset 8.
    answer.dataIn.assign(36, 0);
    answer.dataIn[0] = 5;
    const std::string line = "ZEB     DVD-RW KX-20    D104";
    std::memcpy(answer.dataIn.data() + 8, line.data(), line.size());
  } else if (cdb[0] == 0xF3 && cdb[1] == 0x0E && cdb[2] == 0x02) {
    // 128 bytes, with 'D' at offset 0 and '1' at offset 79.
    answer.dataIn.assign(128, 0);
    answer.dataIn[0] = 'D';
    answer.dataIn[79] = '1';
  } else if (cdb[0] == 0xF3 && cdb[1] == 0x0F && cdb[2] == 0x02) {
    answer.dataIn.assign(128, 0);
    // The triplet fills bytes 122 to 127, the last six of the 128, and matches the one ValidStamp
    // places.
    const std::uint8_t triplet[6] = {0x12, 0xED, 0x34, 0xCB, 0x56, 0xA9};
    std::memcpy(answer.dataIn.data() + 122, triplet, 6);
  }
  return answer;
}

// at counts from the start of the config record, not the stamp; the high byte goes first.
void PutConfig16(std::vector<std::uint8_t>& stamp, std::size_t at, std::uint16_t value) {
  const std::size_t base = kConfigOffsetInBlock - kMarkerSize + at;
  stamp[base] = static_cast<std::uint8_t>(value >> 8);
  stamp[base + 1] = static_cast<std::uint8_t>(value);
}

// Written as two 16-bit halves, high half at at, so 0x1A0000 becomes 00 1A 00 00.
void PutConfig32(std::vector<std::uint8_t>& stamp, std::size_t at, std::uint32_t value) {
  PutConfig16(stamp, at, static_cast<std::uint16_t>(value >> 16));
  PutConfig16(stamp, at + 2, static_cast<std::uint16_t>(value));
}

// The model is cut to 8 bytes and the version to 5, the config record's bytes 0 to 4;
// DownloadStart and both flags stay zero.
std::vector<std::uint8_t> ValidStamp(const std::string& model, const std::string& version) {
  std::vector<std::uint8_t> stamp(kStampSize, 0);
  std::memcpy(stamp.data() + (kModelCodeOffsetInBlock - kMarkerSize), model.data(),
              std::min<std::size_t>(model.size(), 8));
  std::memcpy(stamp.data() + (kConfigOffsetInBlock - kMarkerSize), version.data(),
              std::min<std::size_t>(version.size(), 5));
  PutConfig32(stamp, 7, 0x1A0000);   // DownloadLength
  PutConfig16(stamp, 11, 0x8000);    // ChunkSize
  PutConfig32(stamp, 13, 0x190000);  // IdentityOffset
  PutConfig16(stamp, 18, 60);        // CommandTimeout
  const std::uint8_t triplet[6] = {0x12, 0xED, 0x34, 0xCB, 0x56, 0xA9};
  // The triplet goes where IdentityOffset 0x190000 plus kRawIdentityDelta points, matching the
  // IdentityOffset written above.
  std::memcpy(stamp.data() + 0x190000 + kRawIdentityDelta, triplet, 6);
  return stamp;
}

// Each call replaces state instead of adding to it, so calling this again mid-test starts over, as
// the sleep-inhibitor tests do by calling SetUp again.
void ResetEverything(std::vector<std::string>* events, FakeClock* clock) {
  ResetStartupState();
  ResetMainFormState();
  // The program installs the form's front end before anything else runs.
  InstallFormFrontEnd();
  ResetEnumerationState();
  ResetCommandState();
  ResetDiscoveryState();
  ResetUpdateRunState();
  ResetWorkingValues();
  ResetContainerState();
  const auto stamp = ValidStamp();
  LoadPackage(stamp.data(), stamp.size());
  // A default-constructed layer drops the previous test's handlers and logs before Install points
  // the entry points at FakeSupportInfo and FakeSend.
  g_layer = FakeLayer{};
  g_layer.Install();
  os::SetClockForTests(clock);
  // Unit tests never ask the real system for an inhibitor lock.
  os::SetSleepInhibitorSourceForTests([](const std::string&, const std::string&) { return os::SleepInhibitor(); });
  auto& app = toolkit::Application::Instance();
  app.ResetForTests();
  // The recording backend writes into the caller's events vector.
  app.SetBackendForTests(std::make_unique<RecordingBackend>(events));
}

// Lowercase, two digits per byte, high nibble first; an empty input gives an empty string.
std::string Hex(const std::vector<std::uint8_t>& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (std::uint8_t b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

}  // namespace kalibrex::testing
