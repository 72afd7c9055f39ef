/*
 * Checks the SCSI command builders through the test layer. For each builder it checks the 12 CDB
 * bytes, the direction flag, the buffer length and the target the layer receives. It also checks
 * how commit switches long command mode on and which commands get a timeout request first. Further
 * tests cover how sense data and short answers land in SenseData and TransferBuffer, how a chunk
 * taken from a caller's pointer leaves TransferBuffer alone, and when nothing is sent at all. Each
 * test starts from one enumerated drive with an empty request log.
 */
#include "drive/drive_commands.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "drive/command.h"
#include "drive/enumeration.h"
#include "test_support.h"

namespace kalibrex {
namespace {

using testing::Hex;
using testing::Layer;

class DriveCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::ResetEverything(&events_, &clock_);
    ASSERT_TRUE(EnumerateAspiDevices());
    ASSERT_EQ(1, DeviceCount);
    // 60 seconds. The layer receives it as 120 half-seconds in the timeout requests checked below.
    CommandTimeout = 60;
    // Enumeration's requests are dropped so that each test sees only its own commands.
    Layer().requests.clear();
  }
  void TearDown() override { os::SetClockForTests(nullptr); }
  std::vector<std::string> events_;
  testing::FakeClock clock_;
};

// In the cases, flag 0x08 goes with data coming in and 0x10 with data going out. In DownloadChunk
// the address is big-endian in bytes 4 to 7, the length in bytes 8 and 9, and the two markers in
// bytes 10 and 11: 'Z', 'K' appear as 5a 4b. In WriteBuffer the offset takes bytes 3 to 5, keeping
// only its low 24 bits (0xAB1FFFFF becomes 1fffff), the length takes bytes 6 to 8, and the last
// argument takes byte 9.
TEST_F(DriveCommands, EveryBuilderSendsItsBytes) {
  struct Case {
    const char* name;
    std::function<bool()> send;
    const char* cdb;
    std::uint8_t flags;
    std::uint32_t length;
  } cases[] = {
      {"Inquiry", [] { return Inquiry(36); }, "120000002400000000000000", 0x08, 36},
      {"TestUnitReady", [] { return TestUnitReady(); }, "000000000000000000000000", 0x00, 0},
      {"ReadDriveInfo", [] { return ReadDriveInfo(); }, "f30e02000000000000000000", 0x08, 128},
      {"ProbeVendorSupport(0)", [] { return ProbeVendorSupport(0); }, "f30f00000000000000000000", 0x08, 0},
      {"ProbeVendorSupport(0x2345)", [] { return ProbeVendorSupport(0x2345); }, "f30f00000000002345000000", 0x08,
       0x2345},
      {"ReadParameterPage(7)", [] { return ReadParameterPage(7); }, "f30f02000000070080000000", 0x08, 128},
      {"WriteParameterPage(128, 7)", [] { return WriteParameterPage(128, 7); }, "f30f01000000070080000000", 0x10, 128},
      {"DownloadChunk", [] { return DownloadChunk(0x1A0000, 32768, 0, 0); }, "f30f8200001a000080000000", 0x10, 32768},
      {"DownloadChunk markers", [] { return DownloadChunk(0x01020304, 0x7000, 'Z', 'K'); }, "f30f82000102030470005a4b",
       0x10, 0x7000},
      {"WriteBuffer mode 6", [] { return WriteBuffer(6, 0, 0x1A0000, 32768, 0x80); }, "3b06001a0000008000800000", 0x10,
       32768},
      {"WriteBuffer mode 1", [] { return WriteBuffer(1, 1, 0, 0, 0); }, "3b0101000000000000000000", 0x10, 0},
      {"WriteBuffer boot chunk", [] { return WriteBuffer(6, 0, 0, 0x8000, 0x40); }, "3b0600000000008000400000", 0x10,
       0x8000},
      {"WriteBuffer 24-bit offset", [] { return WriteBuffer(7, 0, 0xAB1FFFFF, 0, 0x80); }, "3b07001fffff000000800000",
       0x10, 0},
      {"PrepareDownload", [] { return PrepareDownload(); }, "f30f98000000000000000000", 0x00, 0},
  };
  for (const Case& c : cases) {
    Layer().commands.clear();
    EXPECT_TRUE(c.send()) << c.name;
    ASSERT_EQ(1u, Layer().commands.size()) << c.name;
    const auto& seen = Layer().commands[0];
    EXPECT_EQ(c.cdb, Hex(seen.cdb)) << c.name;
    EXPECT_EQ(c.flags, seen.flags) << c.name;
    EXPECT_EQ(c.length, seen.bufLen) << c.name;
    // The only listed drive, device 0, answers at target 1, LUN 0.
    EXPECT_EQ(1, seen.target) << c.name;
    EXPECT_EQ(0, seen.lun) << c.name;
  }
  // None of these builders switches long command mode on.
  EXPECT_FALSE(LongCommandMode);
}

TEST_F(DriveCommands, CommitSwitchesLongCommandModeOnAndLeavesItOn) {
  EXPECT_TRUE(CommitFirmware(0x04));
  // The commit argument 0x04 lands in CDB byte 3.
  EXPECT_EQ("f30f80040000000000000000", Hex(Layer().commands.back().cdb));
  EXPECT_TRUE(LongCommandMode);
  // The next command runs the long way too: one timeout request with the command time-out before it.
  Layer().timeoutHalfSeconds.clear();
  EXPECT_TRUE(Inquiry(36));
  EXPECT_TRUE(LongCommandMode);
  // 120 half-seconds is the 60-second CommandTimeout set in SetUp.
  EXPECT_EQ(std::vector<std::uint32_t>{120}, Layer().timeoutHalfSeconds);
}

TEST_F(DriveCommands, TimeoutRuleOverARun) {
  // The first command gets 7 s even as a WRITE BUFFER; later WRITE BUFFERs get the command time-out, others none.
  WriteBuffer(1, 1, 0, 0, 0);
  Inquiry(36);
  WriteBuffer(6, 0, 0, 16, 0);
  TestUnitReady();
  // 14 half-seconds is the first command's 7 s. Matching the timeouts against the request log: the
  // first WriteBuffer gets timeout then exec, the Inquiry gets exec alone, the second WriteBuffer
  // gets timeout then exec, and TestUnitReady gets exec alone.
  EXPECT_EQ((std::vector<std::uint32_t>{14, 120}), Layer().timeoutHalfSeconds);
  EXPECT_EQ((std::vector<std::string>{"timeout", "exec", "exec", "timeout", "exec", "exec"}), Layer().requests);
}

TEST_F(DriveCommands, SenseDataIsTheCopiedBytesThenZeros) {
  std::fill(std::begin(SenseData), std::end(SenseData), 0xEE);
  Layer().onExecute = [](const testing::SeenCommand&) {
    // The layer returns 16 sense bytes; the trailing 0x77 pair must not reach SenseData.
    return testing::Answer{.ok = false, .sense = {0x70, 0, 6, 0, 0, 0, 0, 10, 0, 0, 0, 0, 0x29, 0, 0x77, 0x77}};
  };
  EXPECT_FALSE(TestUnitReady());
  EXPECT_EQ(6, SenseData[2]);
  EXPECT_EQ(0x29, SenseData[12]);
  // The 0xEE fill shows that the bytes past the copied 14 are cleared to zero, not merely left
  // unwritten.
  for (int i = 14; i < 18; ++i) EXPECT_EQ(0, SenseData[i]) << i;  // only 14 sense bytes are asked for

  // A failure with no sense bytes clears every byte that the previous failure left in SenseData.
  Layer().onExecute = [](const testing::SeenCommand&) { return testing::Answer{.ok = false}; };
  EXPECT_FALSE(TestUnitReady());
  for (std::uint8_t b : SenseData) EXPECT_EQ(0, b);
}

TEST_F(DriveCommands, ShortAnswerLeavesTheRestOfTheBufferAsItWas) {
  std::fill(TransferBuffer, TransferBuffer + 64, 0xAA);
  Layer().onExecute = [](const testing::SeenCommand&) {
    return testing::Answer{.ok = true, .dataIn = std::vector<std::uint8_t>(20, 0x11)};
  };
  // Only 20 of the 36 requested bytes arrive, so bytes 20 to 35 keep the 0xAA set before the call.
  EXPECT_TRUE(Inquiry(36));
  EXPECT_EQ(0x11, TransferBuffer[19]);
  EXPECT_EQ(0xAA, TransferBuffer[20]);
  EXPECT_EQ(0xAA, TransferBuffer[35]);
}

TEST_F(DriveCommands, AChunkFromElsewhereIsSentFromThereAndTheBufferIsLeftAlone) {
  std::vector<std::uint8_t> image(0x40);
  for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<std::uint8_t>(i * 7 + 1);
  struct Case {
    const char* name;
    std::function<bool(const std::uint8_t*)> send;
  } cases[] = {
      {"DownloadChunk", [](const std::uint8_t* source) { return DownloadChunk(0x20, 0x20, 0, 0, source); }},
      {"WriteBuffer", [](const std::uint8_t* source) { return WriteBuffer(6, 0, 0x20, 0x20, 0, source); }},
  };
  for (const Case& c : cases) {
    std::fill(TransferBuffer, TransferBuffer + 0x40, 0xAA);
    Layer().commands.clear();
    EXPECT_TRUE(c.send(image.data() + 0x20)) << c.name;
    ASSERT_EQ(1u, Layer().commands.size()) << c.name;
    EXPECT_EQ(std::vector<std::uint8_t>(image.begin() + 0x20, image.end()), Layer().commands[0].dataOut) << c.name;
    for (int i = 0; i < 0x40; ++i) ASSERT_EQ(0xAA, TransferBuffer[i]) << c.name << " byte " << i;
    // The next command, built without a source, goes through the buffer again.
    Layer().commands.clear();
    EXPECT_TRUE(WriteBuffer(6, 0, 0, 0x10, 0)) << c.name;
    // The buffer still holds 0xAA, so this proves the earlier source pointer was not kept for
    // later commands.
    EXPECT_EQ(std::vector<std::uint8_t>(0x10, 0xAA), Layer().commands[0].dataOut) << c.name;
  }
}

TEST_F(DriveCommands, NothingIsSentWithoutALayerOrAListedDriveOrPastTheBuffer) {
  EXPECT_FALSE(ProbeVendorSupport(0x10001));  // the 16-bit field would say 1, the layer would read 65537
  CurrentDevice = 1;                          // only device 0 exists
  EXPECT_FALSE(TestUnitReady());
  CurrentDevice = 0;
  // After the library is released there is no layer, so even a valid drive gets nothing.
  ReleaseAspiLibrary();
  EXPECT_FALSE(TestUnitReady());
  EXPECT_TRUE(Layer().commands.empty());
}

TEST_F(DriveCommands, FailedTimeoutRequestOnlyChangesTheStatusText) {
  Layer().timeoutRequestsSucceed = false;
  // The command is still sent and still succeeds when the layer refuses the timeout request.
  EXPECT_TRUE(Inquiry(36));
  EXPECT_EQ(1u, Layer().commands.size());
}

}  // namespace
}  // namespace kalibrex
