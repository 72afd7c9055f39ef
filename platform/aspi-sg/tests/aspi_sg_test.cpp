/*
 * Drives the whole ASPI layer through its two exported entry points against a fake sysfs tree and
 * a fake SG back-end. Each test installs the fake, then checks what the layer does. It covers
 * which drives it presents and in what order, the SG_IO requests it builds, how outcomes map back
 * into the record, timeouts, device opening and the warnings it prints. Discovery happens once per
 * install, so tests that need a fresh state call InstallPlatformForTests again. The fake records
 * every open, request and warning for the assertions to inspect.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <fstream>
#include <initializer_list>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "platform/aspi-sg/aspi_sg_layer.h"
#include "platform/aspi-sg/sg_open_message.h"
#include "platform/aspi-sg/tests/fake_sg_platform.h"
#include "platform/aspi/aspi_records.h"
#include "platform/aspi/tests/layer_test_checks.h"
#include "platform/aspi/tests/layer_test_requests.h"

namespace kalibrex::aspi_sg {
namespace {

using namespace kalibrex::aspi;
using namespace kalibrex::aspi::layer_tests;
using testing::DriveAnswer;
using testing::FakeSgPlatform;
using testing::FakeSysfs;
using testing::FixedSense;

// Fill byte for buffers and sense areas; any byte still equal to it after a command was not
// written by the layer.
constexpr std::uint8_t kCanary = 0xee;

class AspiSg : public ::testing::Test {
 protected:
  // The fake must point at the fake sysfs before it is installed, because installing makes the
  // next entry call discover drives from that root.
  void SetUp() override {
    platform_.sysfs_root = sysfs_.root();
    InstallPlatformForTests(&platform_);
  }
  // Restores the Linux back-end and drops the drives found, so the layer holds no pointer to this
  // fixture's fake once it is destroyed.
  void TearDown() override { InstallPlatformForTests(nullptr); }

  // Drives sg1 and sg2, the usual case for the tests that do not look at discovery.
  void AddTwoDrives() {
    // sg0 is a disk (type 0) and is never presented, so target 0 is /dev/sg1 and target 1 is
    // /dev/sg2.
    sysfs_.AddDevice("sg0", "0\n");
    sysfs_.AddDevice("sg1", "5\n");
    sysfs_.AddDevice("sg2", "5\n");
  }

  FakeSysfs sysfs_;
  FakeSgPlatform platform_;
};

// ---- discovery ----

TEST_F(AspiSg, PresentsOnlyOpticalDrivesInSgNumberOrder) {
  struct Entry {
    const char* name;
    std::optional<std::string> type;
  };
  // Only sg1, sg2 and sg10 pass both filters. sg1's "5" without a line end still parses. A missing
  // type file, "cd", "14", and names without a pure number after "sg" ("sgx", "sg", "sg6x"), are
  // all skipped, as is "5x".
  const Entry entries[] = {
      {"sg10", "5\n"},  // after sg2: numbers, not names, are compared
      {"sg0", "0\n"},   // a disk
      {"sg2", "5\n"},  {"sg1", "5"},  {"sg3", std::nullopt}, {"sg4", "cd\n"}, {"sg5", "14\n"},
      {"sgx", "5\n"},  {"sg", "5\n"}, {"sg6x", "5\n"},       {"sg7", "5x\n"},
  };
  for (const Entry& entry : entries) sysfs_.AddDevice(entry.name, entry.type);

  // 0x0101 is SS_COMP in the high byte and one host adapter in the low byte.
  EXPECT_EQ(GetASPI32SupportInfo(), 0x0101u);
  const SRB_HAInquiry adapter = HaInquiry(0);
  EXPECT_EQ(adapter.SRB_Status, SS_COMP);
  // Byte 3 of HA_Unique is expected to equal the three drives presented.
  EXPECT_EQ(adapter.HA_Unique[3], 3);

  // Numeric sort puts sg10 after sg2, so targets 0, 1 and 2 reach these nodes in this order.
  const char* expected_nodes[] = {"/dev/sg1", "/dev/sg2", "/dev/sg10"};
  for (std::uint8_t target = 0; target < 3; ++target) {
    std::vector<std::uint8_t> none;
    SRB_ExecSCSICmd srb = Command(target, kInquiry, 0, none);
    Send(srb);
    ASSERT_EQ(platform_.requests.size(), target + 1u);
    EXPECT_EQ(platform_.requests.back().node, expected_nodes[target]) << "target " << int(target);
  }
  EXPECT_TRUE(platform_.warnings.empty());
}

TEST_F(AspiSg, ReportsNoAdapterWithoutDrives) {
  struct Case {
    const char* name;
    bool class_directory;
    bool disk_only;
    std::size_t warnings;
  };
  const Case cases[] = {
      {"sg driver not loaded", false, false, 1},
      {"no devices", true, false, 0},
      {"only a disk", true, true, 0},
  };
  // Each case builds its own tree and fake and resets before they go out of scope, so the layer
  // never keeps using a destroyed back-end.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSysfs sysfs;
    if (c.class_directory) sysfs.CreateClassDirectory();
    if (c.disk_only) sysfs.AddDevice("sg0", "0\n");
    FakeSgPlatform platform;
    platform.sysfs_root = sysfs.root();
    InstallPlatformForTests(&platform);

    // Asking twice checks that discovery is not repeated: the missing-driver warning still appears
    // only once.
    EXPECT_EQ(GetASPI32SupportInfo(), 0x0100u);
    EXPECT_EQ(GetASPI32SupportInfo(), 0x0100u);
    const SRB_HAInquiry adapter = HaInquiry(0);
    EXPECT_EQ(adapter.SRB_Status, SS_INVALID_HA);
    EXPECT_EQ(adapter.HA_Count, 0);
    ASSERT_EQ(platform.warnings.size(), c.warnings);
    if (c.warnings != 0) {
      // Only the missing class directory warns, and its hint names loading the sg module; an empty
      // directory or a disk alone is silent.
      EXPECT_NE(platform.warnings[0].find("modprobe sg"), std::string::npos);
    }
    InstallPlatformForTests(nullptr);
  }
}

// ---- adapter and device type ----

TEST_F(AspiSg, AnswersHostAdapterInquiry) {
  AddTwoDrives();
  ExpectOneAdapterWithTwoTargets();
}

TEST_F(AspiSg, AnswersDeviceTypeForEachSlot) {
  AddTwoDrives();
  ExpectDeviceTypeForEachSlot();
}

// ---- execute: what reaches the drive ----

TEST_F(AspiSg, MapsDirectionAndLengthToSgIo) {
  AddTwoDrives();
  struct Case {
    const char* name;
    const std::uint8_t (&cdb)[12];
    std::uint8_t flags;
    std::size_t buffer;
    int direction;
    unsigned length;
  };
  // Direction needs both a flag and a nonzero SRB_BufLen: a 16-byte buffer without a flag and
  // SRB_DIR_IN with length 0 both produce SG_DXFER_NONE with dxfer_len 0.
  const Case cases[] = {
      {"data in", kInquiry, SRB_DIR_IN, 36, SG_DXFER_FROM_DEV, 36},
      {"data out", kWriteBuffer, SRB_DIR_OUT, 8, SG_DXFER_TO_DEV, 8},
      {"no data", kTestUnitReady, 0, 0, SG_DXFER_NONE, 0},
      {"no direction moves nothing", kTestUnitReady, 0, 16, SG_DXFER_NONE, 0},
      {"direction without length", kInquiry, SRB_DIR_IN, 0, SG_DXFER_NONE, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::uint8_t> buffer(c.buffer, 0x5a);
    SRB_ExecSCSICmd srb = Command(1, c.cdb, c.flags, buffer);
    Send(srb);
    ASSERT_FALSE(platform_.requests.empty());
    const testing::ReceivedRequest& request = platform_.requests.back();
    // Target 1 is the second optical drive, /dev/sg2.
    EXPECT_EQ(request.node, "/dev/sg2");
    EXPECT_EQ(request.direction, c.direction);
    EXPECT_EQ(request.dxfer_len, c.length);
    EXPECT_EQ(request.cdb, std::vector<std::uint8_t>(c.cdb, c.cdb + 12));
    // The layer must offer at least SENSE_LEN bytes of sense so that a full ASPI sense area can be
    // filled.
    EXPECT_GE(request.max_sense, SENSE_LEN);
  }
}

TEST_F(AspiSg, PassesCdbOfTheGivenLength) {
  AddTwoDrives();
  for (std::uint8_t length : {6, 10, 12, 16}) {
    SCOPED_TRACE(int(length));
    std::vector<std::uint8_t> none;
    SRB_ExecSCSICmd srb = Command(0, kTestUnitReady, 0, none);
    // All 16 CDBByte slots are filled with distinct values, so a byte sent beyond SRB_CDBLen would
    // show in the comparison.
    for (std::uint8_t i = 0; i < 16; ++i) srb.CDBByte[i] = static_cast<std::uint8_t>(0x40 + i);
    srb.SRB_CDBLen = length;
    Send(srb);
    ASSERT_FALSE(platform_.requests.empty());
    EXPECT_EQ(platform_.requests.back().cdb, std::vector<std::uint8_t>(srb.CDBByte, srb.CDBByte + length));
  }
}

TEST_F(AspiSg, MovesDataBothWays) {
  AddTwoDrives();
  std::vector<std::uint8_t> answer(36);
  SRB_ExecSCSICmd inquiry = Command(0, kInquiry, SRB_DIR_IN, answer);
  EXPECT_EQ(Send(inquiry), SS_COMP);
  // The fake's default INQUIRY answer is copied into the caller's buffer, starting with peripheral
  // type 5.
  EXPECT_EQ(answer[0], 0x05);
  EXPECT_EQ(std::string(answer.begin() + 8, answer.begin() + 36), "QEMU    QEMU CD-ROM     2.5+");

  std::vector<std::uint8_t> payload = {1, 2, 3, 4, 5, 6, 7, 8};
  SRB_ExecSCSICmd write = Command(0, kWriteBuffer, SRB_DIR_OUT, payload);
  EXPECT_EQ(Send(write), SS_COMP);
  // The fake keeps the bytes it received, so this checks the caller's buffer reached the drive
  // unchanged.
  EXPECT_EQ(platform_.requests.back().data_out, payload);
}

// A residual on a data-out command means the drive did not take all of it (USB bridges report a cut chunk only
// that way): the command fails with a data over/under-run, whatever the drive's status. On data-in a residual
// is only a short answer.
TEST_F(AspiSg, DataOutResidualFailsTheCommand) {
  AddTwoDrives();
  // DownloadChunk(0, 8, 0, 0).
  static constexpr std::uint8_t kChunk[12] = {0xf3, 0x0f, 0x82, 0, 0, 0, 0, 0, 0, 8, 0, 0};
  const DriveAnswer good = testing::DefaultAnswer(0x3b);
  const DriveAnswer medium_error{STATUS_CHKCOND, 0, 0x08, FixedSense(0x03, 0x0c, 0x00), {}, 0};
  const DriveAnswer timed_out{0, 0x03, 0, {}, {}, 0};
  const DriveAnswer short_answer{0, 0, 0, {}, std::vector<std::uint8_t>(20, 0x41), 0};
  struct Case {
    const char* name;
    const std::uint8_t (&cdb)[12];
    std::uint8_t flags;
    const DriveAnswer& answer;
    unsigned left;  // bytes of the data-out transfer the drive does not take
    std::uint8_t status;
    std::uint8_t target_status;
    std::uint8_t adapter_status;
  };
  // next_data_out_left becomes the residual. A residual on data-out turns HASTAT_OK into
  // HASTAT_DO_DU even with CHECK CONDITION, but a time-out (0x0b) is not overwritten, because
  // ApplyOutcome only replaces HASTAT_OK. A 20-byte answer to a 36-byte INQUIRY stays SS_COMP.
  const Case cases[] = {
      {"chunk taken whole", kChunk, SRB_DIR_OUT, good, 0, SS_COMP, STATUS_GOOD, HASTAT_OK},
      {"chunk one byte short", kChunk, SRB_DIR_OUT, good, 1, SS_ERR, STATUS_GOOD, HASTAT_DO_DU},
      {"chunk not taken at all", kChunk, SRB_DIR_OUT, good, 8, SS_ERR, STATUS_GOOD, HASTAT_DO_DU},
      {"WRITE BUFFER cut short", kWriteBuffer, SRB_DIR_OUT, good, 3, SS_ERR, STATUS_GOOD, HASTAT_DO_DU},
      {"cut short with CHECK CONDITION", kChunk, SRB_DIR_OUT, medium_error, 4, SS_ERR, STATUS_CHKCOND, HASTAT_DO_DU},
      {"a time-out stays a time-out", kChunk, SRB_DIR_OUT, timed_out, 8, SS_ERR, STATUS_GOOD, 0x0b},
      {"short INQUIRY answer", kInquiry, SRB_DIR_IN, short_answer, 0, SS_COMP, STATUS_GOOD, HASTAT_OK},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A data-in case needs room for a full 36-byte INQUIRY answer; the data-out cases send 8
    // bytes.
    std::vector<std::uint8_t> buffer(c.flags == SRB_DIR_IN ? 36 : 8, 0x5a);
    SRB_ExecSCSICmd srb = Command(0, c.cdb, c.flags, buffer);
    platform_.next_answer = c.answer;
    platform_.next_data_out_left = c.left;
    EXPECT_EQ(Send(srb), c.status);
    EXPECT_EQ(srb.SRB_Status, c.status);
    EXPECT_EQ(srb.SRB_TargStat, c.target_status);
    EXPECT_EQ(srb.SRB_HaStat, c.adapter_status);
  }
}

TEST_F(AspiSg, RefusesMalformedRecordsWithoutSending) {
  AddTwoDrives();
  struct Case {
    const char* name;
    std::uint8_t cdb_length;
    std::uint8_t flags;
    bool null_buffer;
  };
  // Each record fails aspi::HasSendableShape, so Send returns SS_ERR and the fake must see no
  // request at all.
  const Case cases[] = {
      {"no CDB", 0, SRB_DIR_IN, false},
      {"CDB longer than CDBByte", 17, SRB_DIR_IN, false},
      {"both directions", 12, SRB_DIR_IN | SRB_DIR_OUT, false},
      {"data without a buffer", 12, SRB_DIR_IN, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::uint8_t> buffer(36);
    SRB_ExecSCSICmd srb = Command(0, kInquiry, c.flags, buffer);
    srb.SRB_CDBLen = c.cdb_length;
    if (c.null_buffer) srb.SRB_BufPointer = nullptr;
    EXPECT_EQ(Send(srb), SS_ERR);
  }
  EXPECT_TRUE(platform_.requests.empty());
}

TEST_F(AspiSg, RefusesTransfersLongerThanTheLengthFieldsSay) {
  AddTwoDrives();
  struct Case {
    const char* name;
    std::uint8_t flags;
    std::size_t length;
    bool sent;
    unsigned dxfer_len;
  };
  // kMaxTransferLength is 65535, so 65535 bytes go out whole and 65536 is refused in either
  // direction. A 70000-byte buffer with no direction flag is sent, because IsSendable only limits
  // transfers that move data, and it moves 0 bytes.
  const Case cases[] = {
      {"65535 bytes in", SRB_DIR_IN, 65535, true, 65535},
      {"65535 bytes out", SRB_DIR_OUT, 65535, true, 65535},
      {"65536 bytes in", SRB_DIR_IN, 65536, false, 0},
      {"65536 bytes out", SRB_DIR_OUT, 65536, false, 0},
      {"a long buffer with no direction moves nothing", 0, 70000, true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The fixture's fake accumulates requests, so each case starts from an empty list to count
    // only its own.
    platform_.requests.clear();
    std::vector<std::uint8_t> buffer(c.length, 0x5a);
    SRB_ExecSCSICmd srb = Command(0, c.flags == SRB_DIR_OUT ? kWriteBuffer : kInquiry, c.flags, buffer);
    const std::uint8_t status = Send(srb);
    ASSERT_EQ(platform_.requests.size(), c.sent ? 1u : 0u);
    if (c.sent) {
      EXPECT_EQ(platform_.requests[0].dxfer_len, c.dxfer_len);
    } else {
      EXPECT_EQ(status, SS_ERR);
    }
  }
}

TEST_F(AspiSg, ShortAnswerLeavesTheRestOfTheBufferAsItWas) {
  AddTwoDrives();
  const DriveAnswer good = testing::DefaultAnswer(0x12);
  DriveAnswer short_answer = good;
  short_answer.data_in.resize(20);
  // A CHECK CONDITION answer carrying sense and no data, so not one byte of the buffer may change.
  DriveAnswer refused{0x02, 0, 0x08, FixedSense(0x05, 0x24, 0x00), {}, 0};
  struct Case {
    const char* name;
    DriveAnswer answer;
    std::size_t answered;
  };
  const Case cases[] = {
      {"whole answer", good, 36},
      {"20 of 36 bytes", short_answer, 20},
      {"no data at all", refused, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::uint8_t> buffer(36, kCanary);
    SRB_ExecSCSICmd srb = Command(0, kInquiry, SRB_DIR_IN, buffer);
    platform_.next_answer = c.answer;
    Send(srb);
    for (std::size_t i = 0; i < buffer.size(); ++i) {
      // Only the first MovedBytes bytes may be written; for 20 of 36 bytes, positions 20 to 35
      // must still hold kCanary.
      const std::uint8_t expected = i < c.answered ? c.answer.data_in[i] : kCanary;
      EXPECT_EQ(buffer[i], expected) << "byte " << i;
    }
  }
}

TEST_F(AspiSg, SaysOncePerDriveWhySgIoFailed) {
  AddTwoDrives();
  std::vector<std::uint8_t> buffer(36);
  // The sixth DriveAnswer field makes the fake's SgIo fail with that errno. Three failures on sg1
  // and two on sg2 must still give exactly one warning per node.
  for (std::uint8_t target : {0, 0, 1, 0, 1}) {
    SRB_ExecSCSICmd srb = Command(target, kInquiry, SRB_DIR_IN, buffer);
    platform_.next_answer = DriveAnswer{0, 0, 0, {}, {}, target == 0 ? EINVAL : ENOMEM};
    EXPECT_EQ(Send(srb), SS_ERR);
    // The request never ran, so no adapter status is invented: HaStat stays OK while the status is
    // SS_ERR.
    EXPECT_EQ(srb.SRB_HaStat, HASTAT_OK);
  }
  EXPECT_EQ(
      platform_.warnings,
      (std::vector<std::string>{"kalibrex: cannot send commands to /dev/sg1: SG_IO failed: Invalid argument",
                                "kalibrex: cannot send commands to /dev/sg2: SG_IO failed: Cannot allocate memory"}));
}

TEST_F(AspiSg, NoExceptionLeavesTheEntryPoints) {
  AddTwoDrives();
  struct Case {
    const char* name;
    testing::Throw sysfs;
    testing::Throw sgio;
  };
  const Case cases[] = {
      {"platform throws a std::exception while sending", testing::Throw::kNothing, testing::Throw::kStdException},
      {"platform throws something else while sending", testing::Throw::kNothing, testing::Throw::kOther},
      {"platform throws while finding the drives", testing::Throw::kStdException, testing::Throw::kNothing},
      {"platform throws something else while finding the drives", testing::Throw::kOther, testing::Throw::kNothing},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Reinstalling forgets the drives, so a throw from sysfs in the next case hits a fresh
    // discovery.
    InstallPlatformForTests(&platform_);
    platform_.throw_from_sysfs = c.sysfs;
    platform_.throw_from_sgio = c.sgio;
    const std::uint32_t support = GetASPI32SupportInfo();
    std::vector<std::uint8_t> buffer(36);
    SRB_ExecSCSICmd srb = Command(0, kInquiry, SRB_DIR_IN, buffer);
    // A throw during SG_IO ends the command as SS_ERR. A throw during discovery leaves no adapter,
    // so the command gets SS_INVALID_HA.
    EXPECT_EQ(Send(srb), c.sgio != testing::Throw::kNothing ? SS_ERR : SS_INVALID_HA);
    if (c.sysfs != testing::Throw::kNothing) {
      // SS_ERR in the high byte with zero adapters in the low byte.
      EXPECT_EQ(support, std::uint32_t{SS_ERR} << 8) << "unusable, no adapters";
    } else {
      EXPECT_EQ(support, 0x0101u);
    }
    // Cleared so the next case and TearDown's reinstall do not throw.
    platform_.throw_from_sysfs = testing::Throw::kNothing;
    platform_.throw_from_sgio = testing::Throw::kNothing;
  }
}

TEST_F(AspiSg, WritesTheTranscriptInTheSimulatedLayersFormat) {
  AddTwoDrives();
  // Set before the reinstall below, since the layer asks the back-end for the transcript path when
  // it starts afresh.
  platform_.transcript_path = sysfs_.root() + "/transcript.jsonl";
  InstallPlatformForTests(&platform_);
  GetASPI32SupportInfo();
  SetTimeout(1, 14);
  std::vector<std::uint8_t> buffer(36, kCanary);
  SRB_ExecSCSICmd inquiry = Command(1, kInquiry, SRB_DIR_IN, buffer);
  DriveAnswer short_answer = testing::DefaultAnswer(0x12);
  short_answer.data_in.resize(3);  // "abc" has a well-known digest
  short_answer.data_in = {'a', 'b', 'c'};
  platform_.next_answer = short_answer;
  Send(inquiry);
  std::vector<std::uint8_t> none;
  SRB_ExecSCSICmd probe = Command(1, kVendorProbe, 0, none);
  Send(probe);
  InstallPlatformForTests(&platform_);  // closes the transcript

  std::ifstream file(platform_.transcript_path);
  std::vector<nlohmann::json> lines;
  for (std::string line; std::getline(file, line);) lines.push_back(nlohmann::json::parse(line));
  ASSERT_EQ(lines.size(), 4u);
  // Every entry call gets the next seq from 0, GetASPI32SupportInfo included; 257 is the 0x0101 it
  // returned.
  EXPECT_EQ(lines[0], nlohmann::json::parse(R"({"seq":0,"op":"support_info","result":257})"));
  EXPECT_EQ(lines[1], nlohmann::json::parse(
                          R"({"seq":1,"op":"set_timeouts","ha":0,"target":1,"lun":0,"timeout_half_s":14,"status":1})"));
  EXPECT_EQ(lines[2], nlohmann::json::parse(R"({"seq":2,"op":"exec","ha":0,"target":1,"lun":0,
      "cdb":"120000002400000000000000","flags":8,"buf_len":36,"data_len":3,
      "data_sha256":"ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad",
      "status":1,"sense_key":0,"on_worker":false})"));
  // The probe command is unknown to the fake, so it ends with CHECK CONDITION and sense key 5 and
  // moves no data.
  EXPECT_EQ(lines[3]["cdb"], "f30100000000000000000000");
  EXPECT_EQ(lines[3]["status"], SS_ERR);
  EXPECT_EQ(lines[3]["sense_key"], 5);
  EXPECT_EQ(lines[3]["data_len"], 0);
}

TEST_F(AspiSg, RefusesCommandsToEmptySlots) {
  AddTwoDrives();
  struct Case {
    std::uint8_t adapter, target, lun;
    std::uint8_t status;
  };
  // Adapter 1 does not exist (SS_INVALID_HA). Target 2 is past the two drives, and LUN 1 is never
  // presented (SS_NO_DEVICE).
  for (const Case c : {Case{1, 0, 0, SS_INVALID_HA}, Case{0, 2, 0, SS_NO_DEVICE}, Case{0, 0, 1, SS_NO_DEVICE}}) {
    std::vector<std::uint8_t> none;
    SRB_ExecSCSICmd srb = Command(c.target, kTestUnitReady, 0, none);
    srb.SRB_HaId = c.adapter;
    srb.SRB_Lun = c.lun;
    EXPECT_EQ(Send(srb), c.status);
  }
  // Slots are refused before any device node is opened.
  EXPECT_TRUE(platform_.opens.empty());
}

// ---- timeouts ----

TEST_F(AspiSg, ConvertsTargetTimeoutToMilliseconds) {
  AddTwoDrives();
  struct Case {
    const char* name;
    std::optional<std::uint32_t> half_seconds;
    unsigned ms;
  };
  // Each half-second is 500 ms, so 14 gives 7000 ms and 120 gives 60000 ms. The default of 120
  // applies both before any timeout is set and for 0. 0xffffffff times 500 exceeds 32 bits and is
  // clamped to UINT_MAX.
  const Case cases[] = {
      {"before any is set", std::nullopt, 60000},
      {"the first command's 7 s", 14, 7000},
      {"one half-second", 1, 500},
      {"a flash of 60 s", 120, 60000},
      {"zero means the default", 0, 60000},
      {"too large for milliseconds", 0xffffffffu, UINT_MAX},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Reinstalling forgets the previous case's timeout, so "before any is set" really sees none.
    InstallPlatformForTests(&platform_);
    if (c.half_seconds) {
      ASSERT_EQ(SetTimeout(0, *c.half_seconds), SS_COMP);
    }
    std::vector<std::uint8_t> none;
    SRB_ExecSCSICmd srb = Command(0, kTestUnitReady, 0, none);
    Send(srb);
    ASSERT_FALSE(platform_.requests.empty());
    EXPECT_EQ(platform_.requests.back().timeout_ms, c.ms);
  }
}

TEST_F(AspiSg, KeepsTimeoutPerTarget) {
  AddTwoDrives();
  ASSERT_EQ(SetTimeout(0, 14), SS_COMP);
  std::vector<std::uint8_t> none;
  for (std::uint8_t target : {0, 1, 0}) {
    SRB_ExecSCSICmd srb = Command(target, kTestUnitReady, 0, none);
    Send(srb);
  }
  ASSERT_EQ(platform_.requests.size(), 3u);
  // Only target 0 was given 14 half-seconds; target 1 keeps the 60000 ms default, and target 0
  // keeps 7000 ms across commands.
  EXPECT_EQ(platform_.requests[0].timeout_ms, 7000u);
  EXPECT_EQ(platform_.requests[1].timeout_ms, 60000u);
  EXPECT_EQ(platform_.requests[2].timeout_ms, 7000u) << "kept until set again";

  std::uint32_t read_back = 0;
  EXPECT_EQ(Timeouts(0, SRB_DIR_IN, read_back), SS_COMP);
  EXPECT_EQ(read_back, 14u);
}

TEST_F(AspiSg, TimeoutOfZeroIsTheDefault) {
  AddTwoDrives();
  ExpectTimeoutOfZeroIsTheDefault([this] { InstallPlatformForTests(&platform_); });
}

TEST_F(AspiSg, RefusesTimeoutsForEmptySlotsAndWithoutDirection) {
  AddTwoDrives();
  std::uint32_t half_seconds = 14;
  // Target 2 is an empty slot. A direction of 0 in the timeout request is refused as SS_ERR even
  // for a present drive.
  EXPECT_EQ(SetTimeout(2, 14), SS_NO_DEVICE);
  EXPECT_EQ(Timeouts(0, 0, half_seconds), SS_ERR);
}

// ---- execute: what comes back ----

TEST_F(AspiSg, ReportsStatusAndBoundedSense) {
  AddTwoDrives();
  constexpr std::uint16_t kDriverSense = 0x08;
  constexpr std::uint16_t kDriverTimeout = 0x06;
  const std::vector<std::uint8_t> no_sense;
  const std::vector<std::uint8_t> invalid_opcode = FixedSense(0x05, 0x20, 0x00);
  const std::vector<std::uint8_t> no_disc = FixedSense(0x02, 0x3a, 0x00);
  const std::vector<std::uint8_t> recovered = FixedSense(0x01, 0x17, 0x01);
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
  // An answer of nullopt lets the fake respond on its own. The raw adapter statuses 0x0b, 0x11 and
  // 0x14 are what HostAdapterStatus gives for a host or driver time-out, a lost connection, and
  // any other host error. A driver status of 0x04 keeps HASTAT_OK yet fails, because ApplyOutcome
  // requires zero in the masked driver bits. Driver-sense 0x08 is masked out, so the
  // recovered-error case stays SS_COMP.
  const Case cases[] = {
      {"good INQUIRY", kInquiry, std::nullopt, SENSE_LEN, SS_COMP, STATUS_GOOD, HASTAT_OK, no_sense},
      {"unknown opcode", kVendorProbe, std::nullopt, SENSE_LEN, SS_ERR, STATUS_CHKCOND, HASTAT_OK, invalid_opcode},
      {"no disc", kTestUnitReady, std::nullopt, SENSE_LEN, SS_ERR, STATUS_CHKCOND, HASTAT_OK, no_disc},
      {"sense cut to SRB_SenseLen", kVendorProbe, std::nullopt, 3, SS_ERR, STATUS_CHKCOND, HASTAT_OK, invalid_opcode},
      {"no room for sense", kVendorProbe, std::nullopt, 0, SS_ERR, STATUS_CHKCOND, HASTAT_OK, invalid_opcode},
      {"sense cut to SenseArea", kVendorProbe, std::nullopt, 0xff, SS_ERR, STATUS_CHKCOND, HASTAT_OK, invalid_opcode},
      {"good with recovered-error sense", kTestUnitReady, DriveAnswer{0, 0, kDriverSense, recovered, {}, 0}, SENSE_LEN,
       SS_COMP, STATUS_GOOD, HASTAT_OK, recovered},
      {"host timed out", kTestUnitReady, DriveAnswer{0, 0x03, 0, {}, {}, 0}, SENSE_LEN, SS_ERR, STATUS_GOOD, 0x0b,
       no_sense},
      {"driver timed out", kTestUnitReady, DriveAnswer{0, 0, kDriverTimeout, {}, {}, 0}, SENSE_LEN, SS_ERR, STATUS_GOOD,
       0x0b, no_sense},
      {"drive gone", kTestUnitReady, DriveAnswer{0, 0x01, 0, {}, {}, 0}, SENSE_LEN, SS_ERR, STATUS_GOOD, 0x11,
       no_sense},
      {"driver error", kTestUnitReady, DriveAnswer{0, 0, 0x04, {}, {}, 0}, SENSE_LEN, SS_ERR, STATUS_GOOD, HASTAT_OK,
       no_sense},
      {"other transport error", kTestUnitReady, DriveAnswer{0, 0x07, 0, {}, {}, 0}, SENSE_LEN, SS_ERR, STATUS_GOOD,
       0x14, no_sense},
      {"busy drive", kTestUnitReady, DriveAnswer{0x08, 0, 0, {}, {}, 0}, SENSE_LEN, SS_ERR, 0x08, HASTAT_OK, no_sense},
      {"request refused by the driver", kTestUnitReady, DriveAnswer{0, 0, 0, {}, {}, EIO}, SENSE_LEN, SS_ERR,
       STATUS_GOOD, HASTAT_OK, no_sense},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::uint8_t> buffer(36);
    // Only INQUIRY (opcode 0x12) reads data; the other commands are sent with no direction.
    SRB_ExecSCSICmd srb = Command(0, c.cdb, c.cdb[0] == 0x12 ? SRB_DIR_IN : 0, buffer);
    srb.SRB_SenseLen = c.sense_len;
    std::memset(srb.SenseArea, kCanary, sizeof(srb.SenseArea));
    platform_.next_answer = c.answer;

    EXPECT_EQ(Send(srb), c.status);
    EXPECT_EQ(srb.SRB_TargStat, c.target_status);
    EXPECT_EQ(srb.SRB_HaStat, c.adapter_status);
    // Sense goes only into the first min(SRB_SenseLen, sizeof SenseArea) bytes. With 3 only three
    // bytes change, with 0 none, and with 0xff the area's own size bounds it. Bytes past the
    // drive's sense within that span are expected as zero.
    const std::size_t span = std::min<std::size_t>(c.sense_len, sizeof(srb.SenseArea));
    for (std::size_t i = 0; i < sizeof(srb.SenseArea); ++i) {
      const std::uint8_t expected = i >= span ? kCanary : i < c.sense.size() ? c.sense[i] : 0;
      EXPECT_EQ(srb.SenseArea[i], expected) << "SenseArea[" << i << "]";
    }
  }
}

// ---- opening the device ----

TEST_F(AspiSg, OpensEachDriveOnceAndClosesOnReset) {
  AddTwoDrives();
  std::vector<std::uint8_t> none;
  for (std::uint8_t target : {0, 1, 0, 1}) {
    SRB_ExecSCSICmd srb = Command(target, kTestUnitReady, 0, none);
    Send(srb);
  }
  // Descriptors are kept per drive: four commands open each node once, in first-use order.
  EXPECT_EQ(platform_.opens, (std::vector<std::string>{"/dev/sg1", "/dev/sg2"}));
  InstallPlatformForTests(&platform_);
  // Reinstalling closes every descriptor the layer opened.
  EXPECT_EQ(platform_.closed.size(), 2u);
}

TEST_F(AspiSg, SaysOncePerDriveWhyItCannotBeOpened) {
  AddTwoDrives();
  // Every open of either node fails with EACCES; the fake reports the group cdrom for the message.
  platform_.open_errors = {{"/dev/sg1", EACCES}, {"/dev/sg2", EACCES}};
  std::vector<std::uint8_t> buffer(36);
  for (std::uint8_t target : {0, 0, 1, 1, 0}) {
    SRB_ExecSCSICmd srb = Command(target, kInquiry, SRB_DIR_IN, buffer);
    EXPECT_EQ(Send(srb), SS_ERR);
  }
  EXPECT_TRUE(platform_.requests.empty());
  // A failed open is not remembered, so each of the five commands tries again, while the warning
  // for each node is printed only once.
  EXPECT_EQ(platform_.opens.size(), 5u) << "a later attempt may succeed once access is granted";
  EXPECT_EQ(platform_.warnings,
            (std::vector<std::string>{
                "kalibrex: no permission on /dev/sg1; run as root or as a member of its group (cdrom)",
                "kalibrex: no permission on /dev/sg2; run as root or as a member of its group (cdrom)"}));
}

TEST(SgOpenMessage, SaysWhatToDo) {
  struct Case {
    int error;
    const char* group;
    const char* message;
  };
  // EACCES and EPERM share one wording. A root or unknown group drops the group hint. ENXIO has no
  // special wording and falls back to strerror's text.
  const Case cases[] = {
      {EACCES, "cdrom", "kalibrex: no permission on /dev/sg1; run as root or as a member of its group (cdrom)"},
      {EPERM, "disk", "kalibrex: no permission on /dev/sg1; run as root or as a member of its group (disk)"},
      {EACCES, "root", "kalibrex: no permission on /dev/sg1; run as root"},
      {EACCES, "", "kalibrex: no permission on /dev/sg1; run as root"},
      {ENOENT, "cdrom", "kalibrex: /dev/sg1 is missing although sysfs lists the drive; is udev running?"},
      {EBUSY, "cdrom", "kalibrex: /dev/sg1 is held exclusively by another program; close it and try again"},
      {ENXIO, "cdrom", "kalibrex: cannot open /dev/sg1: No such device or address"},
  };
  for (const Case& c : cases) EXPECT_EQ(OpenFailureMessage("/dev/sg1", c.error, c.group), c.message);
}

// ---- the request dispatch ----

TEST_F(AspiSg, RejectsUnknownRequests) {
  AddTwoDrives();
  // None of these request codes is handled by the layer, so each is answered SS_INVALID_CMD.
  for (std::uint8_t command : {0x03, 0x04, 0x06, 0x07, 0xff}) {
    SRB_Header srb{};
    srb.SRB_Cmd = command;
    EXPECT_EQ(Send(srb), SS_INVALID_CMD) << int(command);
  }
  // A null record pointer is answered SS_ERR.
  EXPECT_EQ(SendASPI32Command(nullptr), SS_ERR);
}

}  // namespace
}  // namespace kalibrex::aspi_sg
