// Download chunks go to the layer straight from the image; TransferBuffer must still end as if each chunk had
// been copied there before it was sent.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "drive/command.h"
#include "drive/enumeration.h"
#include "package/package.h"
#include "test_support.h"
#include "update/family_flows.h"
#include "update/working_values.h"

namespace kalibrex {
namespace {

using testing::Layer;

// Every byte of TransferBuffer starts as this value, so any byte still equal to it afterwards was
// never written.
constexpr std::uint8_t kFill = 0xAA;

class DownloadSources : public ::testing::Test {
 protected:
  // Each case calls this again, so every case begins with a freshly enumerated drive, a refilled
  // image and buffer, and an empty command log.
  void SetUp() override {
    testing::ResetEverything(&events_, &clock_);
    ASSERT_TRUE(EnumerateAspiDevices());
    CommandTimeout = 60;
    auto* image = const_cast<std::uint8_t*>(FirmwareImage());
    // The i >> 9 term keeps chunks from repeating. (i * 131) as a byte alone repeats every 256
    // bytes, so chunks at different 0x1000-aligned offsets would be equal and a chunk taken from
    // the wrong place would go unnoticed.
    for (std::uint32_t i = 0; i < kImageSize; ++i) image[i] = static_cast<std::uint8_t>((i * 131u) ^ (i >> 9));
    std::fill(std::begin(TransferBuffer), std::end(TransferBuffer), kFill);
    // Enumeration's own commands are dropped so that only the download's commands are compared
    // below.
    Layer().commands.clear();
  }
  void TearDown() override { os::SetClockForTests(nullptr); }

  // Copies `length` bytes of the image from `offset`, the bytes a chunk starting there must carry.
  static std::vector<std::uint8_t> ImageBytes(std::uint32_t offset, std::uint32_t length) {
    return std::vector<std::uint8_t>(FirmwareImage() + offset, FirmwareImage() + offset + length);
  }
  // TransferBuffer holds `expected` at its start and is untouched after it.
  static void ExpectBufferHolds(const std::vector<std::uint8_t>& expected, const std::string& name) {
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), TransferBuffer)) << name;
    EXPECT_TRUE(std::all_of(TransferBuffer + expected.size(), std::end(TransferBuffer), [](std::uint8_t b) {
      return b == kFill;
    })) << name;
  }

  std::vector<std::string> events_;
  testing::FakeClock clock_;
};

TEST_F(DownloadSources, TheBufferEndsWithTheLastChunkOrTheOneThatFailed) {
  struct Case {
    const char* name;
    std::uint32_t start, length, chunk;
    int failingChunk;  // -1: none
    bool writeBuffer;  // family 5's flow, else the vendor download of families 1 to 4
  } cases[] = {
      {"WRITE BUFFER, all sent", 0x10000, 0x5000, 0x1000, -1, true},
      {"WRITE BUFFER, the third fails", 0x10000, 0x5000, 0x1000, 2, true},
      {"WRITE BUFFER, the last fails", 0, 0x18000, 0x8000, 2, true},
      {"WRITE BUFFER, one chunk", 0x8000, 0x8000, 0x8000, -1, true},
      {"vendor download, all sent", 0x20000, 0x6000, 0x2000, -1, false},
      {"vendor download, the first fails", 0x20000, 0x6000, 0x2000, 0, false},
  };
  for (const Case& c : cases) {
    // Runs the fixture's SetUp again for each case. For the first case it runs twice, which does
    // no harm.
    SetUp();
    DownloadStart = c.start;
    DownloadLength = c.length;
    ChunkSize = c.chunk;
    // WRITE BUFFER mode 6, or the vendor download command.
    const auto isChunk = [&c](const testing::SeenCommand& seen) {
      return c.writeBuffer ? seen.cdb[0] == 0x3B && seen.cdb[1] == 0x06
                           : seen.cdb[0] == 0xF3 && seen.cdb[1] == 0x0F && seen.cdb[2] == 0x82;
    };
    int seenChunks = 0;
    Layer().onExecute = [&](const testing::SeenCommand& seen) {
      // seenChunks counts only chunk commands and is compared before it is incremented, so
      // failingChunk 0 fails the first chunk. Every other command, and every other chunk,
      // succeeds.
      return testing::Answer{.ok = !(isChunk(seen) && seenChunks++ == c.failingChunk)};
    };
    // For example, 0x5000 / 0x1000 gives 5 chunks. Every case divides exactly.
    const std::uint32_t count = c.length / c.chunk;
    const bool done = c.writeBuffer ? Family5Flow() : SendFixedChunks(FirmwareImage(), c.start, c.start, count, 0, 0);
    EXPECT_EQ(c.failingChunk < 0, done) << c.name;

    // The failing chunk is still sent, and nothing is sent after it. For example, failingChunk 2
    // means chunks 0, 1 and 2 reach the layer.
    const std::uint32_t sentCount = c.failingChunk < 0 ? count : static_cast<std::uint32_t>(c.failingChunk) + 1;
    std::vector<std::vector<std::uint8_t>> expected;
    for (std::uint32_t i = 0; i < sentCount; ++i) expected.push_back(ImageBytes(c.start + i * c.chunk, c.chunk));
    std::vector<std::vector<std::uint8_t>> sent;
    for (const auto& seen : Layer().commands) {
      if (isChunk(seen)) sent.push_back(seen.dataOut);
    }
    // Compares whole sequences, so a chunk sent twice, out of order or after a failure also fails
    // the test.
    EXPECT_EQ(expected, sent) << c.name;
    // The buffer must hold the last chunk that went to the layer, even when that chunk failed, and
    // kFill past it.
    ExpectBufferHolds(expected.back(), c.name);
  }
}

}  // namespace
}  // namespace kalibrex
