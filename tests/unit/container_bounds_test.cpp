// Containers that would make the decoder read or write outside its buffers: each is stopped or clamped, and what
// was decoded before stays in DecodedImage.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "container_test_support.h"
#include "package/lh4_decoder.h"

namespace kalibrex {
namespace {

using testing_support::AppendSegment;
using testing_support::DecodeCaptured;
using testing_support::DecodedText;
using testing_support::LoadImage;
using testing_support::MakeContainer;
using testing_support::SegmentSpec;
using testing_support::SetDriveIdentity;
using testing_support::StreamWriter;

constexpr std::array<std::uint8_t, 3> kIdentity{0x11, 0x22, 0x33};

struct BadBlockCase {
  const char* name;
  std::function<void(StreamWriter&)> header;  // a block header that cannot be decoded
  const char* report;                         // what standard output gets
};

class UndecodableBlock : public ::testing::TestWithParam<BadBlockCase> {};

// Two literals decode, then the second block's header stops the decode: they stay, stored as a partial window.
TEST_P(UndecodableBlock, StopsTheDecodeAndKeepsWhatWasDecoded) {
  StreamWriter w;
  w.SingleSymbolBlock(1, 'o').SingleSymbolBlock(1, 'k');
  GetParam().header(w);
  w.Put(32, 0xFFFFFFFF);
  LoadImage(MakeContainer({kIdentity, 100, w.Bytes()}));
  SetDriveIdentity(kIdentity);
  ASSERT_TRUE(SelectSegment(1));
  std::memset(DecodedImage, '#', 8);

  const auto run = DecodeCaptured();

  EXPECT_EQ(std::string("ok") + std::string(6, '\0'), DecodedText(8));
  EXPECT_EQ(".", run.err);
  EXPECT_EQ(GetParam().report, run.out);
  EXPECT_EQ(0u, CurrentBlockCount()) << "no later decode may go on with this block";
  EXPECT_FALSE(LastDecodeComplete()) << "what was decoded must not be sent";
}

// A block header up to the code under test, the codes before it being single symbols.
void UpToCodeLengthCode(StreamWriter& w) { w.Put(16, 5); }
StreamWriter& UpToSymbolCode(StreamWriter& w) { return w.Put(16, 5).Put(5, 0).Put(5, 0); }
void UpToDistanceCode(StreamWriter& w) { UpToSymbolCode(w).Put(9, 0).Put(9, 256); }

INSTANTIATE_TEST_SUITE_P(
    Container, UndecodableBlock,
    ::testing::Values(BadBlockCase{"code_length_count_above_19",
                                   [](auto& w) {
                                     UpToCodeLengthCode(w);
                                     w.Put(5, 20);
                                   },
                                   ""},
                      BadBlockCase{"distance_count_above_13",
                                   [](auto& w) {
                                     UpToDistanceCode(w);
                                     w.Put(4, 14);
                                   },
                                   ""},
                      BadBlockCase{"symbol_count_511",
                                   [](auto& w) {
                                     UpToSymbolCode(w);
                                     w.Put(9, 511);
                                   },
                                   ""},
                      // Code-length symbols 0 and 2 of length 1; then symbol 2 with 511 + 20 zeros.
                      BadBlockCase{"zero_run_past_510",
                                   [](auto& w) {
                                     UpToCodeLengthCode(w);
                                     w.Put(5, 3).AuxLength(1).AuxLength(0).AuxLength(1).Put(2, 0);
                                     w.Put(9, 500).PutBits("1").Put(9, 511);
                                   },
                                   ""},
                      BadBlockCase{"single_code_length_19",
                                   [](auto& w) {
                                     UpToCodeLengthCode(w);
                                     w.Put(5, 0).Put(5, 19);
                                   },
                                   ""},
                      BadBlockCase{"single_code_length_31",
                                   [](auto& w) {
                                     UpToCodeLengthCode(w);
                                     w.Put(5, 0).Put(5, 31);
                                   },
                                   ""},
                      BadBlockCase{"single_symbol_510",
                                   [](auto& w) {
                                     UpToSymbolCode(w);
                                     w.Put(9, 0).Put(9, 510);
                                   },
                                   ""},
                      BadBlockCase{"single_symbol_511",
                                   [](auto& w) {
                                     UpToSymbolCode(w);
                                     w.Put(9, 0).Put(9, 511);
                                   },
                                   ""},
                      BadBlockCase{"single_distance_13",
                                   [](auto& w) {
                                     UpToDistanceCode(w);
                                     w.Put(4, 0).Put(4, 13);
                                   },
                                   ""},
                      BadBlockCase{"single_distance_15",
                                   [](auto& w) {
                                     UpToDistanceCode(w);
                                     w.Put(4, 0).Put(4, 15);
                                   },
                                   ""},
                      // One symbol of length 1 leaves half the code empty.
                      BadBlockCase{"incomplete_code",
                                   [](auto& w) {
                                     UpToDistanceCode(w);
                                     w.Put(4, 1).AuxLength(1);
                                   },
                                   "\nBad table (2)\n"},
                      // Thirteen codes of 16 bits need more tree nodes than 13 symbols may have.
                      BadBlockCase{"too_many_nodes",
                                   [](auto& w) {
                                     UpToDistanceCode(w);
                                     w.Put(4, 13);
                                     for (int i = 0; i < 13; ++i) w.AuxLength(16);
                                   },
                                   "\nBad table (3)\n"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ContainerBounds, WindowShortageStopsBeforeReading) {
  StreamWriter w;
  w.SingleSymbolBlock(3, 'A');
  LoadImage(MakeContainer({kIdentity, 3, w.Bytes()}));
  SetDriveIdentity(kIdentity);
  ASSERT_TRUE(SelectSegment(1));
  const CurrentSegmentValues before = CurrentSegment();
  SimulateWindowShortage(true);

  const auto run = DecodeCaptured();

  EXPECT_EQ("\nOut of memory.\n", run.out);
  EXPECT_EQ("", run.err);
  EXPECT_EQ(std::string(3, '\0'), DecodedText(3));
  EXPECT_EQ(before.BytesLeft, CurrentSegment().BytesLeft);
  EXPECT_FALSE(LastDecodeComplete());
}

struct OverrunCase {
  const char* name;
  std::uint32_t decodedSize;
  bool complete;  // every byte of the decoded size made it into DecodedImage
};

class OutputPastImage : public ::testing::TestWithParam<OverrunCase> {};

// One 'R', then blocks of 65536 matches of 256 bytes at distance 0: far more than 2 MB. The decode fills
// DecodedImage and ends there, whether the size says more or only the last match runs past.
TEST_P(OutputPastImage, EndsWhenDecodedImageIsFull) {
  StreamWriter w;
  w.SingleSymbolBlock(1, 'R').SingleSymbolBlock(0, 509, 0);
  LoadImage(MakeContainer({kIdentity, GetParam().decodedSize, w.Bytes()}));
  SetDriveIdentity(kIdentity);
  ASSERT_TRUE(SelectSegment(1));

  const auto run = DecodeCaptured();

  EXPECT_EQ(std::string(kImageSize / 4096, '.'), run.err);
  EXPECT_EQ(std::string(kImageSize, 'R'), DecodedText(kImageSize));
  EXPECT_EQ(GetParam().complete, LastDecodeComplete());
}

INSTANTIATE_TEST_SUITE_P(Container, OutputPastImage,
                         ::testing::Values(OverrunCase{"size_4G", 0xFFFFFFFF, false},
                                           OverrunCase{"size_2M", 0x200000, true},
                                           OverrunCase{"last_match_past_2M", 0x200000 - 1, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// Segment 2's data starts three bytes before the end of the image and claims 1000 bytes. What follows the image
// in the package block (option bytes, model code) must read as zero: block count 5, then all single symbol 0.
TEST(ContainerBounds, SegmentDataPastTheImageReadsAsZero) {
  std::vector<std::uint8_t> image;
  const std::uint32_t c1 = kImageSize - 3 - 2 * kSegmentHeadSize;
  AppendSegment(image, {{9, 9, 9}, 0, std::vector<std::uint8_t>(c1, 0xAB)}, true);
  AppendSegment(image, {kIdentity, 5, {0x00, 0x05, 0x00}, 1000}, false);
  ASSERT_EQ(kImageSize, image.size());
  image.resize(kStampSize, 0xFF);
  LoadImage(image);
  SetDriveIdentity(kIdentity);
  ASSERT_FALSE(SelectSegment(1));
  ASSERT_TRUE(SelectSegment(2));
  std::memset(DecodedImage, '#', 8);

  DecodeCaptured();

  EXPECT_EQ(std::string(8, '\0'), DecodedText(8));
}

// A compressed size of almost 2 GB puts segment 2's head far past the image: every head byte reads as zero.
TEST(ContainerBounds, SegmentTwoHeadPastTheImageReadsAsZero) {
  auto image = MakeContainer({kIdentity, 0, {}, 0x7FFFFFF0});
  LoadImage(image);
  SetDriveIdentity({0, 0, 0});
  ASSERT_FALSE(SelectSegment(1));

  ASSERT_TRUE(SelectSegment(2));
  EXPECT_EQ(0u, CurrentSegment().DecodedSize);
  EXPECT_EQ(kSegmentHeadSize, CurrentSegment().SegmentCursor);
  const auto run = DecodeCaptured();
  EXPECT_EQ("", run.err);
}

// Table entries are checked against the nodes the latest build wrote; anything else, including a loop left by
// earlier blocks, ends the symbol instead of being followed.
TEST(ContainerBounds, TreeWalkEntersOnlyNodesOfTheCurrentCode) {
  static lh4::Tables tables{};
  static const std::uint8_t zeros[8] = {};
  tables.SymbolNodeEnd = 512;
  tables.TreeLeft[510] = 511;
  tables.TreeLeft[511] = 'z';
  tables.SymbolLengths['z'] = 14;
  tables.TreeLeft[600] = 600;

  struct Case {
    std::uint16_t entry;
    unsigned expected;
  };
  for (const Case c : {Case{510, 'z'}, Case{511, 'z'}, Case{600, lh4::kBadSymbol}, Case{1018, lh4::kBadSymbol}}) {
    SCOPED_TRACE(c.entry);
    tables.SymbolTable[0] = c.entry;
    lh4::BitReader reader;
    lh4::Start(reader, zeros, sizeof zeros);
    EXPECT_EQ(c.expected, lh4::DecodeSymbol(reader, tables));
  }
}

}  // namespace
}  // namespace kalibrex
