/*
 * Tests the pass-through ASPI layer against a fake platform that records every open, request,
 * signal and message the layer produces. The tests cover discovery of optical drives, answers
 * about the host adapter and device types, and how an execute record becomes a pass-through
 * request. They also cover completion, per-target time-outs, status and sense, and the messages
 * the user is told. Most tests use the AspiSpti fixture and its platform_. Tests that need a
 * differently set-up fake install their own and put platform_ back before it goes out of scope.
 * Tests call JoinWorkers before reading logs that a worker thread may still be writing.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/aspi-spti/aspi_spti_layer.h"
#include "platform/aspi-spti/spti_discovery.h"
#include "platform/aspi-spti/spti_messages.h"
#include "platform/aspi-spti/tests/fake_spti_platform.h"
#include "platform/aspi-spti/tests/spti_layer_fixture.h"
#include "platform/aspi/aspi_records.h"
#include "platform/aspi/tests/layer_test_checks.h"
#include "platform/aspi/tests/layer_test_requests.h"

namespace kalibrex::aspi_spti {
namespace {

using namespace kalibrex::aspi;
using namespace kalibrex::aspi::layer_tests;
using testing::CdRomPath;
using testing::DriveAnswer;
using testing::FakeDevice;
using testing::FakeSptiPlatform;
using testing::FixedSense;

constexpr std::uint8_t kCanary = 0xee;
// Adapter statuses checked below: command time-out, selection time-out when the drive is gone, and
// phase error for a transport failure.
constexpr std::uint8_t HASTAT_COMMAND_TIMEOUT = 0x0B;
constexpr std::uint8_t HASTAT_SEL_TO = 0x11;
constexpr std::uint8_t HASTAT_PHASE_ERR = 0x14;

// ---- discovery ----

TEST_F(AspiSpti, PresentsOnlyOpticalDrivesInDeviceNumberOrder) {
  FakeDevice disk;
  // Type 0, a disk, is left out; only type 5, a CD/DVD device, is presented.
  disk.device_type = 0;
  FakeDevice locked;  // its name says CD-ROM; the open for commands will say what is wrong
  // Discovery cannot open this one for its query but keeps it by name. The later open for commands
  // is what reports the problem.
  locked.query_open_error = kErrorAccessDenied;
  FakeDevice silent;  // no descriptor: kept for its name
  silent.descriptor_error = kErrorInvalidFunction;
  // The devices are inserted out of numeric order, and CdRom32 lies beyond the scanned range, so
  // five of the seven are presented.
  platform_.devices = {{CdRomPath(12), FakeDevice{}}, {CdRomPath(0), FakeDevice{}}, {CdRomPath(2), disk},
                       {CdRomPath(3), locked},        {CdRomPath(5), silent},       {CdRomPath(31), FakeDevice{}},
                       {CdRomPath(32), FakeDevice{}}};  // past the numbers scanned

  EXPECT_EQ(GetASPI32SupportInfo(), 0x0101u);
  const SRB_HAInquiry adapter = HaInquiry(0);
  EXPECT_EQ(adapter.SRB_Status, SS_COMP);
  // HA_Unique[3] carries the number of targets, here the five drives presented.
  EXPECT_EQ(adapter.HA_Unique[3], 5);
  EXPECT_EQ(platform_.OpenHandles(), 0u) << "discovery closes what it opened";
  // During discovery every open is a query open, never read-write.
  for (const std::string& open : platform_.opens) EXPECT_NE(open.find(" query"), std::string::npos) << open;

  const int expected[] = {0, 3, 5, 12, 31};
  for (std::uint8_t target = 0; target < 5; ++target) {
    // Clearing the query error lets each drive be opened for its command. Targets follow device
    // numbers, so target 1 is CdRom3 and target 4 is CdRom31.
    platform_.devices[CdRomPath(expected[target])].query_open_error = 0;
    TestUnitReady(target);
    ASSERT_EQ(platform_.requests.size(), target + 1u);
    EXPECT_EQ(platform_.requests.back().path, CdRomPath(expected[target])) << "target " << int(target);
  }
  EXPECT_TRUE(platform_.told.empty());
}

TEST_F(AspiSpti, ReportsNoAdapterWithoutDrives) {
  struct Case {
    const char* name;
    std::optional<std::uint8_t> device_type;
  };
  const Case cases[] = {{"no CD-ROM device", std::nullopt}, {"only a device of another type", 0x0e}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSptiPlatform platform;
    // 0x0e is not an optical type, so such a device counts the same as no device at all.
    if (c.device_type) platform.devices[CdRomPath(0)].device_type = *c.device_type;
    InstallPlatformForTests(&platform);

    // Asked twice, and the answer stays 0x0100: SS_COMP in the second byte with no adapters. An
    // empty system is not an error.
    EXPECT_EQ(GetASPI32SupportInfo(), 0x0100u);
    EXPECT_EQ(GetASPI32SupportInfo(), 0x0100u);
    const SRB_HAInquiry adapter = HaInquiry(0);
    EXPECT_EQ(adapter.SRB_Status, SS_INVALID_HA);
    EXPECT_EQ(adapter.HA_Count, 0);
    EXPECT_EQ(DeviceType(0, 0, 0).SRB_Status, SS_INVALID_HA);
    EXPECT_TRUE(platform.told.empty()) << "no drive is the program's to report";
    InstallPlatformForTests(&platform_);
  }
}

TEST(SptiDescriptor, ReadsTypeAndIdentityWithinTheBlock) {
  constexpr std::size_t kHead = offsetof(StorageDeviceDescriptor, RawDeviceProperties);
  // A block with the head, then "  HL  \0" at kHead and "DRIVE" without a terminator at its very end.
  std::vector<std::uint8_t> block(kHead, 0);
  block[offsetof(StorageDeviceDescriptor, DeviceType)] = 5;
  const char text[] = "  HL  \0DRIVE";
  block.insert(block.end(), text, text + sizeof(text) - 1);
  const auto put = [&](std::size_t field, std::uint32_t value) { std::memcpy(block.data() + field, &value, 4); };

  struct Case {
    const char* name;
    std::uint32_t vendor, product, revision;
    std::size_t size;
    std::optional<std::uint8_t> type;
    const char* identity;
  };
  const auto k = static_cast<std::uint32_t>(kHead);
  // The vendor at k reads "HL" once blanks are trimmed. The product at k+7 reads "DRIVE" and stops
  // at the block's end for want of a terminator, and parts are joined by one space. An offset of
  // 0, one past the block, one inside the head, or one beyond the returned size gives no string. A
  // block shorter than the DeviceType field gives no type.
  const Case cases[] = {
      {"blanks trimmed, unterminated string cut at the end", k, k + 7, 0, block.size(), 5, "HL DRIVE"},
      {"no strings", 0, 0, 0, block.size(), 5, ""},
      {"offset past the block", k, 4096, 0xffffffffu, block.size(), 5, "HL"},
      {"offset into the head", 8, k + 7, 0, block.size(), 5, "DRIVE"},
      {"strings past what came back", k, k + 7, 0, kHead, 5, ""},
      {"too short for the type", k, 0, 0, offsetof(StorageDeviceDescriptor, DeviceType), std::nullopt, ""},
      {"empty", 0, 0, 0, 0, std::nullopt, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    put(offsetof(StorageDeviceDescriptor, VendorIdOffset), c.vendor);
    put(offsetof(StorageDeviceDescriptor, ProductIdOffset), c.product);
    put(offsetof(StorageDeviceDescriptor, ProductRevisionOffset), c.revision);
    // Read from a copy of exactly `size` bytes, so that a read past it shows under the address sanitizer.
    const std::vector<std::uint8_t> exact(block.begin(), block.begin() + static_cast<std::ptrdiff_t>(c.size));
    const DescriptorFacts facts = ReadDeviceDescriptor(exact.data(), exact.size());
    EXPECT_EQ(facts.device_type, c.type);
    EXPECT_EQ(facts.identity, c.identity);
  }
}

// ---- adapter and device type ----

TEST_F(AspiSpti, AnswersHostAdapterInquiry) {
  AddTwoDrives();
  ExpectOneAdapterWithTwoTargets();
}

TEST_F(AspiSpti, AnswersDeviceTypeForEachSlot) {
  AddTwoDrives();
  ExpectDeviceTypeForEachSlot();
}

// ---- execute: what reaches the drive ----

TEST_F(AspiSpti, MapsDirectionAndLengthToThePassThrough) {
  AddTwoDrives();
  struct Case {
    const char* name;
    const std::uint8_t (&cdb)[12];
    std::uint8_t flags;
    std::size_t buffer;
    std::uint8_t data_in;
    std::uint32_t length;
  };
  // A direction with no length and a length with no direction both become kDataUnspecified with
  // length 0. The program's largest transfer, 65535, passes through unchanged.
  const Case cases[] = {
      {"data in", kInquiry, SRB_DIR_IN, 36, kDataIn, 36},
      {"data out", kWriteBuffer, SRB_DIR_OUT, 8, kDataOut, 8},
      {"no data", kTestUnitReady, 0, 0, kDataUnspecified, 0},
      {"no direction moves nothing", kTestUnitReady, 0, 16, kDataUnspecified, 0},
      {"direction without length", kInquiry, SRB_DIR_IN, 0, kDataUnspecified, 0},
      {"the largest transfer of the program", kWriteBuffer, SRB_DIR_OUT, 65535, kDataOut, 65535},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::uint8_t> buffer(c.buffer, 0x5a);
    SRB_ExecSCSICmd srb = Command(1, c.cdb, c.flags, buffer);
    Execute(srb);
    ASSERT_FALSE(platform_.requests.empty());
    const testing::ReceivedRequest& request = platform_.requests.back();
    EXPECT_EQ(request.path, CdRomPath(1));
    EXPECT_EQ(request.data_in, c.data_in);
    EXPECT_EQ(request.length, c.length);
    EXPECT_EQ(request.cdb, std::vector<std::uint8_t>(c.cdb, c.cdb + 12));
    // The layer always offers at least SENSE_LEN bytes of sense room, whatever the record asks
    // for.
    EXPECT_GE(request.sense_room, SENSE_LEN);
    EXPECT_EQ(request.path_id, 0);
    EXPECT_EQ(request.target_id, 2) << "the drive's own address, as the driver reported it";
    // Commands run on a worker, not on the caller's thread.
    EXPECT_FALSE(request.on_caller_thread);
  }
}

TEST_F(AspiSpti, PassesCdbOfTheGivenLength) {
  AddTwoDrives();
  for (std::uint8_t length : {6, 10, 12, 16}) {
    SCOPED_TRACE(int(length));
    SRB_ExecSCSICmd srb = Command(0, kTestUnitReady, 0, nullptr, 0);
    // All 16 CDBByte slots are filled, so a copy longer than SRB_CDBLen would show in the request.
    for (std::uint8_t i = 0; i < 16; ++i) srb.CDBByte[i] = static_cast<std::uint8_t>(0x40 + i);
    srb.SRB_CDBLen = length;
    Execute(srb);
    ASSERT_FALSE(platform_.requests.empty());
    EXPECT_EQ(platform_.requests.back().cdb, std::vector<std::uint8_t>(srb.CDBByte, srb.CDBByte + length));
  }
}

TEST_F(AspiSpti, MovesDataBothWaysFromAnyBufferAddress) {
  AddTwoDrives();
  // One byte past an aligned start: the adapter refuses such a buffer, so the layer must not hand it on.
  std::vector<std::uint8_t> storage(1 + 64, kCanary);
  std::uint8_t* odd = storage.data() + 1;

  SRB_ExecSCSICmd inquiry = Command(0, kInquiry, SRB_DIR_IN, odd, 64);
  EXPECT_EQ(Execute(inquiry), SS_COMP);
  EXPECT_EQ(odd[0], 0x05);
  // Device type 5 and the identity fields of the fake drive's INQUIRY answer, landed at the odd
  // address.
  EXPECT_EQ(std::string(odd + 8, odd + 36), "KALIBREXFAKE DVD-RW     1.00");
  EXPECT_TRUE(std::all_of(odd + 36, odd + 64, [](std::uint8_t b) { return b == kCanary; }))
      << "a short answer leaves the rest of the buffer alone";

  const std::vector<std::uint8_t> payload = {1, 2, 3, 4, 5, 6, 7, 8};
  std::memcpy(odd, payload.data(), payload.size());
  SRB_ExecSCSICmd write = Command(0, kWriteBuffer, SRB_DIR_OUT, odd, payload.size());
  EXPECT_EQ(Execute(write), SS_COMP);
  EXPECT_EQ(platform_.requests.back().data_out, payload);

  // A drive that sends more than was asked for cannot write past the buffer.
  DriveAnswer flood;
  flood.data_in.assign(64, 0x77);
  platform_.next_answer = flood;
  std::fill(storage.begin(), storage.end(), kCanary);
  SRB_ExecSCSICmd small = Command(0, kInquiry, SRB_DIR_IN, odd, 4);
  EXPECT_EQ(Execute(small), SS_COMP);
  // Only the 4 requested bytes are written; the other 60 bytes of the flood are dropped.
  EXPECT_EQ(std::count(storage.begin(), storage.end(), 0x77), 4);
}

TEST_F(AspiSpti, RefusesMalformedRecordsWithoutSending) {
  AddTwoDrives();
  int posted = 0;
  struct Case {
    const char* name;
    std::uint8_t cdb_length;
    std::uint8_t flags;
    bool null_buffer;
    void* post;
    std::uint8_t status;
  };
  // Faults in the record itself return SS_ERR. Notification faults return SS_INVALID_SRB: posting
  // and event together, or either one without its pointer.
  const Case cases[] = {
      {"no CDB", 0, SRB_DIR_IN, false, nullptr, SS_ERR},
      {"CDB longer than CDBByte", 17, SRB_DIR_IN, false, nullptr, SS_ERR},
      {"both directions", 12, SRB_DIR_IN | SRB_DIR_OUT, false, nullptr, SS_ERR},
      {"data without a buffer", 12, SRB_DIR_IN, true, nullptr, SS_ERR},
      {"posting and event at once", 12, SRB_DIR_IN | SRB_POSTING | SRB_EVENT_NOTIFY, false, &posted, SS_INVALID_SRB},
      {"posting without a procedure", 12, SRB_DIR_IN | SRB_POSTING, false, nullptr, SS_INVALID_SRB},
      {"event without an event", 12, SRB_DIR_IN | SRB_EVENT_NOTIFY, false, nullptr, SS_INVALID_SRB},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::uint8_t> buffer(36);
    SRB_ExecSCSICmd srb = Command(0, kInquiry, c.flags, buffer);
    srb.SRB_CDBLen = c.cdb_length;
    srb.SRB_PostProc = c.post;
    if (c.null_buffer) srb.SRB_BufPointer = nullptr;
    EXPECT_EQ(Send(srb), c.status) << "refused at once, not left pending";
  }
  // Waits for workers, so a request wrongly left pending would still appear in requests.
  platform_.JoinWorkers();
  EXPECT_TRUE(platform_.requests.empty());
  EXPECT_TRUE(platform_.signalled.empty());
}

TEST_F(AspiSpti, RefusesCommandsToEmptySlots) {
  AddTwoDrives();
  struct Case {
    std::uint8_t adapter, target, lun;
    std::uint8_t status;
  };
  // Adapter 1 does not exist, while target 2 and LUN 1 are empty slots on adapter 0.
  for (const Case c : {Case{1, 0, 0, SS_INVALID_HA}, Case{0, 2, 0, SS_NO_DEVICE}, Case{0, 0, 1, SS_NO_DEVICE}}) {
    SRB_ExecSCSICmd srb = Command(c.target, kTestUnitReady, 0, nullptr, 0);
    srb.SRB_HaId = c.adapter;
    srb.SRB_Lun = c.lun;
    EXPECT_EQ(Send(srb), c.status);
  }
  // A command to an empty slot never leads to a read-write open.
  for (const std::string& open : platform_.opens) EXPECT_EQ(open.find("read-write"), std::string::npos);
}

// ---- completion ----

TEST_F(AspiSpti, CompletesLaterOnItsOwnThread) {
  AddTwoDrives();
  // The fake keeps the request in the driver until Release, so the layer must answer SS_PENDING
  // and wait.
  platform_.Hold();
  std::vector<std::uint8_t> buffer(36, 0);
  SRB_ExecSCSICmd srb = Command(0, kInquiry, SRB_DIR_IN, buffer);
  ASSERT_EQ(SendASPI32Command(&srb), SS_PENDING);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(LoadSrbStatus(srb.SRB_Status), SS_PENDING) << "still running while the drive has not answered";
  platform_.Release();
  EXPECT_EQ(WaitForCompletion(srb), SS_COMP);
  EXPECT_EQ(buffer[0], 0x05) << "the data is in place once the status shows";
  platform_.JoinWorkers();
  ASSERT_EQ(platform_.requests.size(), 1u);
  EXPECT_FALSE(platform_.requests[0].on_caller_thread);
}

TEST_F(AspiSpti, CarriesTheRequestOutInTheCallWithoutAWorker) {
  AddTwoDrives();
  // With workers refused, the layer carries out the request inside SendASPI32Command yet still
  // answers SS_PENDING. A polling program therefore sees the end at its first look.
  platform_.workers_start = false;
  SRB_ExecSCSICmd srb = Command(0, kVendorProbe, 0, nullptr, 0);
  EXPECT_EQ(SendASPI32Command(&srb), SS_PENDING);
  EXPECT_EQ(LoadSrbStatus(srb.SRB_Status), SS_ERR) << "complete at the first poll";
  // Byte 2 of fixed-format sense holds the sense key; 5 is what the fake sends for an unknown
  // opcode.
  EXPECT_EQ(srb.SenseArea[2], 0x05);
  ASSERT_EQ(platform_.requests.size(), 1u);
  EXPECT_TRUE(platform_.requests[0].on_caller_thread);
}

// The post procedure of these tests: records what it saw of the record it was called for.
struct PostSeen {
  std::atomic<int> calls{0};
  SRB_ExecSCSICmd* record = nullptr;
  std::uint8_t status = 0xff;
  std::uint8_t first_byte = 0;
};
// Global because the post procedure receives only the record pointer.
PostSeen post_seen;
void RecordPost(SRB_ExecSCSICmd* srb) {
  post_seen.record = srb;
  post_seen.status = LoadSrbStatus(srb->SRB_Status);
  post_seen.first_byte = srb->SRB_BufPointer[0];
  post_seen.calls.fetch_add(1);
}

TEST_F(AspiSpti, TellsTheProgramWhenTheCommandEnds) {
  AddTwoDrives();
  int event_object = 0;  // stands for an event handle
  struct Case {
    const char* name;
    std::uint8_t notify;
    bool posted;
    bool signalled;
  };
  const Case cases[] = {
      {"polling only", 0, false, false},
      {"post procedure", SRB_POSTING, true, false},
      {"event", SRB_EVENT_NOTIFY, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    post_seen.calls = 0;
    post_seen.status = 0xff;
    platform_.signalled.clear();
    std::vector<std::uint8_t> buffer(36, 0);
    SRB_ExecSCSICmd srb = Command(0, kInquiry, SRB_DIR_IN | c.notify, buffer);
    // The procedure's address travels in SRB_PostProc as a void pointer.
    if (c.notify == SRB_POSTING) srb.SRB_PostProc = reinterpret_cast<void*>(&RecordPost);
    if (c.notify == SRB_EVENT_NOTIFY) srb.SRB_PostProc = &event_object;
    EXPECT_EQ(Execute(srb), SS_COMP);

    EXPECT_EQ(post_seen.calls.load(), c.posted ? 1 : 0);
    if (c.posted) {
      EXPECT_EQ(post_seen.record, &srb);
      EXPECT_EQ(post_seen.status, SS_COMP) << "the status is stored before the procedure runs";
      EXPECT_EQ(post_seen.first_byte, 0x05);
    }
    EXPECT_EQ(platform_.signalled, c.signalled ? std::vector<void*>{&event_object} : std::vector<void*>{});
  }
}

// ---- time-outs ----

TEST_F(AspiSpti, ConvertsTargetTimeoutToSeconds) {
  AddTwoDrives();
  struct Case {
    const char* name;
    std::optional<std::uint32_t> half_seconds;
    std::uint32_t seconds;
  };
  // Half-seconds become seconds, rounded up: 3 half-seconds is 1.5 s, sent as 2. 0xffffffff
  // half-seconds is capped at kMaxTimeoutSeconds, 108000. Unset or 0 gives the default of 60.
  const Case cases[] = {
      {"before any is set", std::nullopt, 60},
      {"the first command's 7 s", 14, 7},
      {"a flash of 60 s", 120, 60},
      {"one half-second rounds up", 1, 1},
      {"an odd count rounds up", 3, 2},
      {"zero means the default", 0, 60},
      {"longer than the driver takes", 0xffffffffu, 108000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Reinstalling drops any time-out set by the previous case.
    InstallPlatformForTests(&platform_);
    if (c.half_seconds) {
      ASSERT_EQ(SetTimeout(0, *c.half_seconds), SS_COMP);
    }
    TestUnitReady(0);
    ASSERT_FALSE(platform_.requests.empty());
    EXPECT_EQ(platform_.requests.back().timeout_seconds, c.seconds);
  }
}

TEST_F(AspiSpti, KeepsTimeoutPerTarget) {
  AddTwoDrives();
  ASSERT_EQ(SetTimeout(0, 14), SS_COMP);
  for (std::uint8_t target : {0, 1, 0}) TestUnitReady(target);
  ASSERT_EQ(platform_.requests.size(), 3u);
  EXPECT_EQ(platform_.requests[0].timeout_seconds, 7u);
  EXPECT_EQ(platform_.requests[1].timeout_seconds, 60u);
  EXPECT_EQ(platform_.requests[2].timeout_seconds, 7u) << "kept until set again";

  std::uint32_t read_back = 0;
  // Read back in the half-seconds it was set in, 14, not as the 7 seconds sent.
  EXPECT_EQ(Timeouts(0, SRB_DIR_IN, read_back), SS_COMP);
  EXPECT_EQ(read_back, 14u);
}

TEST_F(AspiSpti, TimeoutOfZeroIsTheDefault) {
  AddTwoDrives();
  // The shared check resets the layer through this callback whenever it needs to start again from
  // the default.
  ExpectTimeoutOfZeroIsTheDefault([this] { InstallPlatformForTests(&platform_); });
}

TEST_F(AspiSpti, RefusesTimeoutsForEmptySlotsAndWithoutDirection) {
  AddTwoDrives();
  std::uint32_t half_seconds = 14;
  EXPECT_EQ(SetTimeout(2, 14), SS_NO_DEVICE);
  // Asking for time-outs with no direction flag is refused.
  EXPECT_EQ(Timeouts(0, 0, half_seconds), SS_ERR);
}

// ---- execute: what comes back ----

TEST_F(AspiSpti, ReportsStatusAndBoundedSense) {
  AddTwoDrives();
  const std::vector<std::uint8_t> no_sense;
  const std::vector<std::uint8_t> invalid_opcode = FixedSense(0x05, 0x20, 0x00);
  const std::vector<std::uint8_t> no_disc = FixedSense(0x02, 0x3a, 0x00);
  const std::vector<std::uint8_t> recovered = FixedSense(0x01, 0x17, 0x01);
  const auto error = [](std::uint32_t code) {
    DriveAnswer answer;
    answer.control_error = code;
    return answer;
  };
  struct Case {
    const char* name;
    const std::uint8_t (&cdb)[12];
    std::optional<DriveAnswer> answer;
    std::uint8_t sense_len;
    std::uint8_t status;
    std::uint8_t target_status;
    std::uint8_t adapter_status;
    const std::vector<std::uint8_t>& sense;
  };
  // Control errors leave the target status GOOD and choose the adapter status. Semaphore time-out
  // becomes command time-out, device not connected becomes selection time-out, and I/O device
  // error becomes phase error. An invalid-parameter refusal keeps HASTAT_OK but still fails. GOOD
  // with recovered-error sense completes and returns the sense.
  const Case cases[] = {
      {"good INQUIRY", kInquiry, std::nullopt, SENSE_LEN, SS_COMP, STATUS_GOOD, HASTAT_OK, no_sense},
      {"unknown opcode", kVendorProbe, std::nullopt, SENSE_LEN, SS_ERR, STATUS_CHKCOND, HASTAT_OK, invalid_opcode},
      {"no disc", kTestUnitReady, std::nullopt, SENSE_LEN, SS_ERR, STATUS_CHKCOND, HASTAT_OK, no_disc},
      {"sense cut to SRB_SenseLen", kVendorProbe, std::nullopt, 3, SS_ERR, STATUS_CHKCOND, HASTAT_OK, invalid_opcode},
      {"no room for sense", kVendorProbe, std::nullopt, 0, SS_ERR, STATUS_CHKCOND, HASTAT_OK, invalid_opcode},
      {"sense cut to SenseArea", kVendorProbe, std::nullopt, 0xff, SS_ERR, STATUS_CHKCOND, HASTAT_OK, invalid_opcode},
      {"good with recovered-error sense", kTestUnitReady, DriveAnswer{0, 0, recovered, {}, {}}, SENSE_LEN, SS_COMP,
       STATUS_GOOD, HASTAT_OK, recovered},
      {"busy drive", kTestUnitReady, DriveAnswer{0, 0x08, {}, {}, {}}, SENSE_LEN, SS_ERR, 0x08, HASTAT_OK, no_sense},
      {"timed out", kTestUnitReady, error(kErrorSemTimeout), SENSE_LEN, SS_ERR, STATUS_GOOD, HASTAT_COMMAND_TIMEOUT,
       no_sense},
      {"drive gone", kTestUnitReady, error(kErrorDeviceNotConnected), SENSE_LEN, SS_ERR, STATUS_GOOD, HASTAT_SEL_TO,
       no_sense},
      {"transport failure", kTestUnitReady, error(kErrorIoDevice), SENSE_LEN, SS_ERR, STATUS_GOOD, HASTAT_PHASE_ERR,
       no_sense},
      {"request refused by the driver", kTestUnitReady, error(kErrorInvalidParameter), SENSE_LEN, SS_ERR, STATUS_GOOD,
       HASTAT_OK, no_sense},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The drive-gone case closes its handle; every case starts from a known drive.
    InstallPlatformForTests(&platform_);
    std::vector<std::uint8_t> buffer(36);
    // 0x12 is INQUIRY, the only data-in command among these cases.
    SRB_ExecSCSICmd srb = Command(0, c.cdb, c.cdb[0] == 0x12 ? SRB_DIR_IN : 0, buffer);
    srb.SRB_SenseLen = c.sense_len;
    std::memset(srb.SenseArea, kCanary, sizeof(srb.SenseArea));
    platform_.next_answer = c.answer;

    EXPECT_EQ(Execute(srb), c.status);
    EXPECT_EQ(srb.SRB_TargStat, c.target_status);
    EXPECT_EQ(srb.SRB_HaStat, c.adapter_status);
    // Sense lands only within min(SRB_SenseLen, SenseArea size). For a length of 3 only bytes 0 to
    // 2 change, and 0xff is capped at the area's size. Bytes past the drive's sense inside that
    // span read zero, and beyond it the canary stays.
    const std::size_t span = std::min<std::size_t>(c.sense_len, sizeof(srb.SenseArea));
    for (std::size_t i = 0; i < sizeof(srb.SenseArea); ++i) {
      const std::uint8_t expected = i >= span ? kCanary : i < c.sense.size() ? c.sense[i] : 0;
      EXPECT_EQ(srb.SenseArea[i], expected) << "SenseArea[" << i << "]";
    }
  }
}

// ---- opening the drive and telling the user ----

TEST_F(AspiSpti, OpensEachDriveOnceForCommandsAndClosesOnReset) {
  AddTwoDrives();
  // Four commands to two drives: each drive is opened read-write once and kept open.
  for (std::uint8_t target : {0, 1, 0, 1}) TestUnitReady(target);
  std::vector<std::string> command_opens;
  for (const std::string& open : platform_.opens) {
    if (open.find(" read-write") != std::string::npos) command_opens.push_back(open);
  }
  EXPECT_EQ(command_opens, (std::vector<std::string>{CdRomPath(0) + " read-write", CdRomPath(1) + " read-write"}));
  EXPECT_EQ(platform_.OpenHandles(), 2u);
  // Reinstalling resets the layer, which closes both command handles.
  InstallPlatformForTests(&platform_);
  EXPECT_EQ(platform_.OpenHandles(), 0u);
}

TEST_F(AspiSpti, TellsOncePerDriveWhyItCannotBeUsed) {
  const std::string drive0 = CdRomPath(0) + " (KALIBREX FAKE DVD-RW 1.00)";
  const std::string drive1 = CdRomPath(1) + " (KALIBREX FAKE DVD-RW 1.00)";
  struct Case {
    const char* name;
    std::uint32_t open_error;     // opening for commands fails with this
    std::uint32_t command_error;  // else every pass-through request fails with this
    std::vector<std::string> told;
  };
  // At open, access denied means not administrator, a sharing violation means another program, and
  // any other number (here 1450) means cannot open, with the number in the text. Access denied
  // from a pass-through request also tells about rights. Time-outs and invalid-parameter refusals
  // tell the user nothing.
  const Case cases[] = {
      {"not administrator",
       kErrorAccessDenied,
       0,
       {TroubleMessage(Trouble::kNotAdministrator, drive0, 0), TroubleMessage(Trouble::kNotAdministrator, drive1, 0)}},
      {"held by another program",
       kErrorSharingViolation,
       0,
       {TroubleMessage(Trouble::kHeldByOtherProgram, drive0, 0),
        TroubleMessage(Trouble::kHeldByOtherProgram, drive1, 0)}},
      {"other open failure",
       1450,
       0,
       {TroubleMessage(Trouble::kCannotOpen, drive0, 1450), TroubleMessage(Trouble::kCannotOpen, drive1, 1450)}},
      {"pass-through refused for rights",
       0,
       kErrorAccessDenied,
       {TroubleMessage(Trouble::kNotAdministrator, drive0, 0), TroubleMessage(Trouble::kNotAdministrator, drive1, 0)}},
      {"time-outs are the program's to report", 0, kErrorSemTimeout, {}},
      {"refused requests are the program's to report", 0, kErrorInvalidParameter, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSptiPlatform platform;
    platform.devices[CdRomPath(0)].command_open_error = c.open_error;
    platform.devices[CdRomPath(1)].command_open_error = c.open_error;
    InstallPlatformForTests(&platform);
    // Targets 0, 0, 1, 1, 0: each drive is told about once, though it is commanded two or three
    // times.
    for (std::uint8_t target : {0, 0, 1, 1, 0}) {
      if (c.command_error != 0) {
        DriveAnswer failure;
        failure.control_error = c.command_error;
        platform.next_answer = failure;
      }
      std::vector<std::uint8_t> buffer(36);
      SRB_ExecSCSICmd srb = Command(target, kInquiry, SRB_DIR_IN, buffer);
      EXPECT_EQ(SendASPI32Command(&srb), SS_PENDING);
      EXPECT_EQ(WaitForCompletion(srb), SS_ERR);
      platform.JoinWorkers();
    }
    EXPECT_EQ(platform.told, c.told);
    if (c.open_error != 0) {
      EXPECT_TRUE(platform.requests.empty());
      // A failed open is not remembered: each of the five commands tries the read-write open
      // again.
      EXPECT_EQ(std::count_if(platform.opens.begin(), platform.opens.end(),
                              [](const std::string& open) { return open.find("read-write") != std::string::npos; }),
                5)
          << "a later attempt may succeed once the cause is gone";
    }
    InstallPlatformForTests(&platform_);
  }
}

TEST_F(AspiSpti, TellsOnceWhenADriveIsRemovedMidRun) {
  AddTwoDrives();
  EXPECT_EQ(TestUnitReady(0), SS_ERR);  // no disc, but the drive answers
  platform_.devices[CdRomPath(0)].removed = true;
  // Three failed commands after the removal, each a selection time-out with target GOOD, yet only
  // one message.
  for (int i = 0; i < 3; ++i) {
    SRB_ExecSCSICmd srb = Command(0, kTestUnitReady, 0, nullptr, 0);
    EXPECT_EQ(Execute(srb), SS_ERR);
    EXPECT_EQ(srb.SRB_HaStat, HASTAT_SEL_TO);
    EXPECT_EQ(srb.SRB_TargStat, STATUS_GOOD);
  }
  EXPECT_EQ(
      platform_.told,
      (std::vector<std::string>{TroubleMessage(Trouble::kRemoved, CdRomPath(0) + " (KALIBREX FAKE DVD-RW 1.00)", 0)}));
  EXPECT_EQ(platform_.OpenHandles(), 0u) << "the dead handle is closed";
  EXPECT_EQ(TestUnitReady(1), SS_ERR) << "the other drive goes on";
  EXPECT_EQ(platform_.requests.back().path, CdRomPath(1));

  platform_.devices[CdRomPath(0)].removed = false;
  EXPECT_EQ(TestUnitReady(0), SS_ERR) << "plugged in again, it is opened afresh and answers";
  EXPECT_EQ(platform_.requests.back().path, CdRomPath(0));
  EXPECT_EQ(platform_.told.size(), 1u);
}

TEST(SptiMessages, SaysWhatToDo) {
  const std::string drive = "\\\\.\\CdRom0 (KALIBREX FAKE DVD-RW 1.00)";
  struct Case {
    std::uint32_t error;
    Trouble at_open;
    Trouble in_command;
    const char* start;
  };
  // Sharing violation and busy mean another program at open but nothing in a command. The removal
  // errors mean removal at either time. Time-out and I/O error at open fall back to cannot open,
  // with the number in the text, and say nothing in a command.
  const Case cases[] = {
      {kErrorAccessDenied, Trouble::kNotAdministrator, Trouble::kNotAdministrator,
       "Kalibrex may not use the drive \\\\.\\CdRom0 (KALIBREX FAKE DVD-RW 1.00) (access denied).\n"
       "Start Kalibrex as administrator"},
      {kErrorSharingViolation, Trouble::kHeldByOtherProgram, Trouble::kNone,
       "The drive \\\\.\\CdRom0 (KALIBREX FAKE DVD-RW 1.00) is in use by another program.\n"},
      {kErrorBusy, Trouble::kHeldByOtherProgram, Trouble::kNone, "The drive "},
      {kErrorFileNotFound, Trouble::kRemoved, Trouble::kRemoved,
       "The drive \\\\.\\CdRom0 (KALIBREX FAKE DVD-RW 1.00) was removed or switched off while Kalibrex was using "
       "it.\nReconnect it"},
      {kErrorDeviceNotConnected, Trouble::kRemoved, Trouble::kRemoved, "The drive "},
      {kErrorNoSuchDevice, Trouble::kRemoved, Trouble::kRemoved, "The drive "},
      {kErrorDeviceRemoved, Trouble::kRemoved, Trouble::kRemoved, "The drive "},
      {kErrorSemTimeout, Trouble::kCannotOpen, Trouble::kNone,
       "Kalibrex cannot open the drive \\\\.\\CdRom0 (KALIBREX FAKE DVD-RW 1.00) (Windows error 121)."},
      {kErrorIoDevice, Trouble::kCannotOpen, Trouble::kNone, "Kalibrex cannot open"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    EXPECT_EQ(OpenTrouble(c.error), c.at_open);
    EXPECT_EQ(CommandTrouble(c.error), c.in_command);
    // rfind with position 0 returns 0 only when the message starts with c.start.
    EXPECT_EQ(TroubleMessage(c.at_open, drive, c.error).rfind(c.start, 0), 0u)
        << TroubleMessage(c.at_open, drive, c.error);
  }
  // No trouble gives an empty message, which the layer then has nothing to tell.
  EXPECT_EQ(TroubleMessage(Trouble::kNone, drive, 0), "");
}

// ---- the request dispatch ----

TEST_F(AspiSpti, RejectsUnknownRequests) {
  AddTwoDrives();
  // None of these codes is a request the layer answers, so each one is refused with
  // SS_INVALID_CMD.
  for (std::uint8_t command : {0x03, 0x04, 0x06, 0x07, 0xff}) {
    SRB_Header srb{};
    srb.SRB_Cmd = command;
    EXPECT_EQ(Send(srb), SS_INVALID_CMD) << int(command);
  }
  // A null record is refused outright, with nothing read from it.
  EXPECT_EQ(SendASPI32Command(nullptr), SS_ERR);
}

}  // namespace
}  // namespace kalibrex::aspi_spti
