// Holding a drive through the SG layer (SC_KX_HOLD_DEVICE): the order of the opens, claims and sysfs writes,
// what a refusal leaves, and that every ending gives back what the hold took.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "platform/aspi-sg/aspi_sg_layer.h"
#include "platform/aspi-sg/tests/fake_sg_platform.h"
#include "platform/aspi/aspi_records.h"
#include "platform/aspi/tests/layer_test_requests.h"

namespace kalibrex::aspi_sg {
namespace {

using namespace kalibrex::aspi;
using namespace kalibrex::aspi::layer_tests;
using testing::FakeSgPlatform;
using testing::FakeSysfs;
using Calls = std::vector<std::string>;

class SgHold : public ::testing::Test {
 protected:
  void SetUp() override {
    platform_.sysfs_root = sysfs_.root();
    sysfs_.AddDevice("sg0", "0\n");  // a disk: never presented
    sysfs_.AddDevice("sg1", "5\n");
    sysfs_.AddDevice("sg2", "5\n");
    sysfs_.AddBlockDevice("sg1", "sr0");
    sysfs_.AddBlockDevice("sg2", "sr1");
    poll_ = sysfs_.root() + "/block/sr0/events_poll_msecs";
    platform_.attributes[poll_] = "2000";
    platform_.attribute_writable[poll_] = true;
    InstallPlatformForTests(&platform_);
  }
  void TearDown() override { InstallPlatformForTests(nullptr); }

  std::uint8_t Hold(std::uint8_t target, bool hold, std::string* reason = nullptr) {
    SRB_KxHoldDevice srb{};
    srb.SRB_Cmd = SC_KX_HOLD_DEVICE;
    srb.SRB_Target = target;
    srb.SRB_Hold = hold ? 1 : 0;
    std::memset(srb.SRB_Reason, 'x', sizeof srb.SRB_Reason);
    const std::uint8_t status = Send(srb);
    EXPECT_EQ(srb.SRB_Reason[sizeof srb.SRB_Reason - 1], '\0') << "the reason ends inside its field";
    if (reason) *reason = srb.SRB_Reason;
    return status;
  }

  std::uint8_t Inquiry(std::uint8_t target) {
    std::vector<std::uint8_t> buffer(36);
    SRB_ExecSCSICmd srb = Command(target, kInquiry, SRB_DIR_IN, buffer);
    return Send(srb);
  }

  // The calls from the given one on, forgetting the earlier ones.
  Calls TakeCalls() {
    Calls calls;
    calls.swap(platform_.calls);
    return calls;
  }

  std::string Write(const std::string& value) { return "write " + poll_ + " " + value; }

  FakeSysfs sysfs_;
  FakeSgPlatform platform_;
  std::string poll_;
};

TEST_F(SgHold, HoldsTheNodeAndItsBlockDeviceAndPausesPollingUntilRelease) {
  ASSERT_EQ(Inquiry(0), SS_COMP);  // the drive list's read, on a shared descriptor
  EXPECT_EQ(TakeCalls(), (Calls{"open /dev/sg1 -> 10"}));

  std::string reason;
  EXPECT_EQ(Hold(0, true, &reason), SS_COMP);
  EXPECT_EQ(reason, "");
  // The shared descriptor goes first: the driver grants the exclusive open only to the node's sole user.
  // Polling is paused before the claim: the kernel checks the drive when it is set, and the claim waits for that.
  EXPECT_EQ(TakeCalls(),
            (Calls{"close 10", "exclusive /dev/sg1 -> 11", "read " + poll_, Write("0"), "claim /dev/sr0 -> 12"}));
  EXPECT_EQ(platform_.attributes[poll_], "0");

  // Commands go through the exclusive descriptor, holding again changes nothing.
  ASSERT_EQ(Inquiry(0), SS_COMP);
  EXPECT_EQ(Hold(0, true), SS_COMP);
  EXPECT_EQ(TakeCalls(), Calls{});
  EXPECT_EQ(platform_.requests.back().node, "/dev/sg1");

  EXPECT_EQ(Hold(0, false), SS_COMP);
  // Polling comes back after the last descriptor: the kernel's check then follows this program's last command.
  EXPECT_EQ(TakeCalls(), (Calls{"close 12", "close 11", Write("2000")}));
  EXPECT_EQ(platform_.attributes[poll_], "2000");
  EXPECT_EQ(platform_.OpenDescriptors(), 0u);

  // Released twice, or never held: nothing to do. A later command opens the node shared again.
  EXPECT_EQ(Hold(0, false), SS_COMP);
  EXPECT_EQ(Hold(1, false), SS_COMP);
  EXPECT_EQ(TakeCalls(), Calls{});
  ASSERT_EQ(Inquiry(0), SS_COMP);
  EXPECT_EQ(TakeCalls(), (Calls{"open /dev/sg1 -> 13"}));
  EXPECT_TRUE(platform_.warnings.empty());
}

TEST_F(SgHold, RefusedWhenSomeoneElseHasTheNodeOpenAndHoldsNothing) {
  platform_.exclusive_errors["/dev/sg1"] = EBUSY;
  std::string reason;
  EXPECT_EQ(Hold(0, true, &reason), SS_ERR);
  EXPECT_EQ(reason, "kalibrex: /dev/sg1 is held exclusively by another program; close it and try again");
  EXPECT_EQ(TakeCalls(), (Calls{"exclusive /dev/sg1 -> -16"}));
  EXPECT_EQ(Hold(0, true), SS_ERR);
  EXPECT_EQ(platform_.warnings, (Calls{reason})) << "said once per drive";
  EXPECT_EQ(platform_.attributes[poll_], "2000");
  EXPECT_EQ(platform_.OpenDescriptors(), 0u);
  EXPECT_TRUE(platform_.requests.empty());
}

TEST_F(SgHold, RefusedWhenTheBlockDeviceIsMountedAndLetsTheNodeGo) {
  platform_.claim_errors["/dev/sr0"] = EBUSY;
  std::string reason;
  EXPECT_EQ(Hold(0, true, &reason), SS_ERR);
  EXPECT_EQ(reason,
            "kalibrex: /dev/sr0 (/dev/sg1) is mounted or held by another program; unmount or close it and try again");
  EXPECT_EQ(TakeCalls(), (Calls{"exclusive /dev/sg1 -> 10", "read " + poll_, Write("0"), "claim /dev/sr0 -> -16",
                                "close 10", Write("2000")}));
  EXPECT_EQ(platform_.warnings, (Calls{reason}));
  EXPECT_EQ(platform_.attributes[poll_], "2000");
  EXPECT_EQ(platform_.OpenDescriptors(), 0u);
}

TEST_F(SgHold, HoldsWhatItCanWhenTheBlockDeviceOrPollingCannotBeHad) {
  struct Case {
    const char* name;
    int claim_error;
    bool has_block_device;
    const char* poll;  // nullptr: the attribute cannot be read
    bool writable;
    Calls calls;
    std::size_t warnings;
  };
  const std::string exclusive = "exclusive /dev/sg2 -> 10";
  const std::string poll = "/block/sr1/events_poll_msecs";
  const Case cases[] = {
      {"no block device", 0, false, nullptr, false, {exclusive}, 0},
      {"no block node", ENOENT, true, "2000", true, {exclusive, "read ", "write 0", "claim /dev/sr1 -> -2"}, 0},
      {"no right to the block node",
       EACCES,
       true,
       "2000",
       true,
       {exclusive, "read ", "write 0", "claim /dev/sr1 -> -13"},
       1},
      {"polling already off", 0, true, "0", true, {exclusive, "read ", "claim /dev/sr1 -> 11"}, 0},
      {"polling not readable", 0, true, nullptr, true, {exclusive, "read ", "claim /dev/sr1 -> 11"}, 0},
      {"polling not writable", 0, true, "2000", false, {exclusive, "read ", "write 0", "claim /dev/sr1 -> 11"}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSysfs sysfs;
    FakeSgPlatform platform;
    platform.sysfs_root = sysfs.root();
    sysfs.AddDevice("sg2", "5\n");
    if (c.has_block_device) sysfs.AddBlockDevice("sg2", "sr1");
    const std::string attribute = sysfs.root() + poll;
    if (c.claim_error != 0) platform.claim_errors["/dev/sr1"] = c.claim_error;
    if (c.poll) platform.attributes[attribute] = c.poll;
    platform.attribute_writable[attribute] = c.writable;
    InstallPlatformForTests(&platform);

    EXPECT_EQ(Hold(0, true), SS_COMP);
    Calls expected;
    for (const std::string& call : c.calls) {
      if (call == "read ")
        expected.push_back("read " + attribute);
      else if (call == "write 0")
        expected.push_back("write " + attribute + " 0");
      else
        expected.push_back(call);
    }
    EXPECT_EQ(platform.calls, expected);
    EXPECT_EQ(platform.warnings.size(), c.warnings);
    platform.calls.clear();
    EXPECT_EQ(Hold(0, false), SS_COMP);
    // Polling is written back only where the hold changed it.
    const bool changed = c.poll && std::string(c.poll) != "0" && c.writable;
    if (changed) {
      ASSERT_FALSE(platform.calls.empty());
      EXPECT_EQ(platform.calls.back(), "write " + attribute + " 2000");
      EXPECT_EQ(platform.attributes[attribute], "2000");
    }
    if (!changed) {
      for (const std::string& call : platform.calls) EXPECT_EQ(call.rfind("write", 0), std::string::npos) << call;
    }
    EXPECT_EQ(platform.OpenDescriptors(), 0u);
    InstallPlatformForTests(nullptr);
  }
  InstallPlatformForTests(&platform_);
}

TEST_F(SgHold, TheLayersEndGivesBackWhatAHeldDriveTook) {
  // A program that ends without releasing (its layer unloaded, or the process ending normally) still gets the
  // polling back and every descriptor closed.
  ASSERT_EQ(Hold(0, true), SS_COMP);
  ASSERT_EQ(Hold(1, true), SS_COMP);
  TakeCalls();
  InstallPlatformForTests(&platform_);
  const Calls calls = TakeCalls();
  EXPECT_EQ(1, std::count(calls.begin(), calls.end(), Write("2000")));
  EXPECT_EQ(platform_.attributes[poll_], "2000");
  EXPECT_EQ(platform_.OpenDescriptors(), 0u);
}

TEST_F(SgHold, UnknownAddressesAreNotHeld) {
  EXPECT_EQ(Hold(2, true), SS_NO_DEVICE);
  SRB_KxHoldDevice srb{};
  srb.SRB_Cmd = SC_KX_HOLD_DEVICE;
  srb.SRB_HaId = 1;
  srb.SRB_Hold = 1;
  EXPECT_EQ(Send(srb), SS_INVALID_HA);
  srb.SRB_HaId = 0;
  srb.SRB_Lun = 1;
  EXPECT_EQ(Send(srb), SS_NO_DEVICE);
  EXPECT_EQ(TakeCalls(), Calls{});
}

TEST_F(SgHold, TranscriptShowsHoldsAndReleases) {
  const std::string path = sysfs_.root() + "/transcript.jsonl";
  platform_.transcript_path = path;
  InstallPlatformForTests(&platform_);
  platform_.exclusive_errors["/dev/sg2"] = EBUSY;
  Hold(0, true);
  Hold(1, true);
  Hold(0, false);
  InstallPlatformForTests(&platform_);  // closes the transcript
  std::FILE* file = std::fopen(path.c_str(), "r");
  ASSERT_NE(file, nullptr);
  std::vector<std::string> lines;
  char line[512];
  while (std::fgets(line, sizeof line, file)) lines.emplace_back(line);
  std::fclose(file);
  const Calls expected = {
      "{\"seq\":0,\"op\":\"hold_device\",\"ha\":0,\"target\":0,\"lun\":0,\"hold\":true,\"status\":1}\n",
      "{\"seq\":1,\"op\":\"hold_device\",\"ha\":0,\"target\":1,\"lun\":0,\"hold\":true,\"status\":4}\n",
      "{\"seq\":2,\"op\":\"hold_device\",\"ha\":0,\"target\":0,\"lun\":0,\"hold\":false,\"status\":1}\n",
  };
  EXPECT_EQ(lines, expected);
}

}  // namespace
}  // namespace kalibrex::aspi_sg
