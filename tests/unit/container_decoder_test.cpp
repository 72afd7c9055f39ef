// The segment decoder on crafted streams: window and block edges, the auxiliary codes' special forms, and
// BlockCount carried from one decode to the next.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "container_test_support.h"

namespace kalibrex {
namespace {

using testing_support::DecodeCaptured;
using testing_support::DecodedText;
using testing_support::LoadImage;
using testing_support::MakeContainer;
using testing_support::SegmentSpec;
using testing_support::SetDriveIdentity;
using testing_support::StreamWriter;

constexpr std::array<std::uint8_t, 3> kIdentity{0x11, 0x22, 0x33};

// Loads a container whose segment 1 holds `stream` and selects segment 1.
void LoadSegment(const std::vector<std::uint8_t>& stream, std::uint32_t decodedSize) {
  SegmentSpec one;
  one.identity = kIdentity;
  one.decodedSize = decodedSize;
  one.data = stream;
  LoadImage(MakeContainer(one));
  SetDriveIdentity(kIdentity);
  ASSERT_TRUE(SelectSegment(1));
}

// One single-literal block per character: output without any code of more than one symbol.
StreamWriter& Literals(StreamWriter& w, const std::string& text) {
  for (char c : text) w.SingleSymbolBlock(1, static_cast<std::uint8_t>(c));
  return w;
}

struct WindowCase {
  const char* name;
  std::uint32_t size;
  std::size_t dots;
};

class WindowEdges : public ::testing::TestWithParam<WindowCase> {};

// The stream is one block of 'A's; 4097 ends in a literal that lands alone in a second, partial window.
TEST_P(WindowEdges, StoresWholeAndPartialWindows) {
  const WindowCase& c = GetParam();
  StreamWriter w;
  w.SingleSymbolBlock(static_cast<std::uint16_t>(c.size), 'A');
  LoadSegment(w.Bytes(), c.size);
  DecodedImage[c.size] = 0x5A;

  const auto run = DecodeCaptured();

  EXPECT_EQ(std::string(c.dots, '.'), run.err);
  EXPECT_EQ("", run.out);
  EXPECT_EQ(std::string(c.size, 'A'), DecodedText(c.size));
  EXPECT_EQ(0, DecodedImage[c.size]) << "nothing past the decoded size, which the decode cleared";
  EXPECT_TRUE(LastDecodeComplete());
}

INSTANTIATE_TEST_SUITE_P(Container, WindowEdges,
                         ::testing::Values(WindowCase{"one_byte", 1, 1}, WindowCase{"one_window", 4096, 1},
                                           WindowCase{"window_and_one", 4097, 2}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ContainerDecoder, DecodedSizeZeroStillTakesTheFirstSixteenBits) {
  StreamWriter w;
  w.SingleSymbolBlock(3, 'A');
  LoadSegment(w.Bytes(), 0);
  DecodedImage[0] = 0x77;
  const std::uint32_t before = CurrentSegment().BytesLeft;

  const auto run = DecodeCaptured();

  EXPECT_EQ("", run.err);
  EXPECT_EQ(0, DecodedImage[0]) << "cleared, and nothing decoded";
  EXPECT_EQ(before - 2, CurrentSegment().BytesLeft);
  EXPECT_EQ(0u, CurrentBlockCount()) << "no block header read";
}

TEST(ContainerDecoder, BlockSizeFieldZeroHolds65536Symbols) {
  StreamWriter w;
  w.SingleSymbolBlock(0, 'C').SingleSymbolBlock(1, 'D');
  LoadSegment(w.Bytes(), 65537);

  DecodeCaptured();

  EXPECT_EQ(std::string(65536, 'C') + "D", DecodedText(65537));
}

struct MatchCase {
  const char* name;
  unsigned distanceClass;  // the single symbol of the distance code
  std::string extraBits;   // what follows the block header: only the class's extra bits
  std::string expected;
};

class SingleSymbolDistanceCode : public ::testing::TestWithParam<MatchCase> {};

// Every match of the block is 3 bytes long and has the same distance class; the class costs no bits.
TEST_P(SingleSymbolDistanceCode, ReadsOnlyTheClassExtraBits) {
  const MatchCase& c = GetParam();
  StreamWriter w;
  Literals(w, "abcdefgh");
  const auto matches = static_cast<std::uint16_t>((c.expected.size() - 8) / 3);
  w.SingleSymbolBlock(matches, 256, c.distanceClass).PutBits(c.extraBits);
  LoadSegment(w.Bytes(), static_cast<std::uint32_t>(c.expected.size()));

  DecodeCaptured();

  EXPECT_EQ(c.expected, DecodedText(c.expected.size()));
}

// Distance d copies from d + 1 bytes back; class j >= 1 is 2^(j-1) plus j - 1 extra bits.
INSTANTIATE_TEST_SUITE_P(Container, SingleSymbolDistanceCode,
                         ::testing::Values(MatchCase{"class0_repeats_last_byte", 0, "", "abcdefghhhh"},
                                           MatchCase{"class1_two_back", 1, "", "abcdefghghg"},
                                           MatchCase{"class2_one_extra_bit", 2,
                                                     "0"
                                                     "1",
                                                     "abcdefghfghhfg"},
                                           MatchCase{"class3_two_extra_bits", 3,
                                                     "11"
                                                     "00",
                                                     "abcdefghabcgha"}),
                         [](const auto& info) { return std::string(info.param.name); });

class CodeLengthZeroRun : public ::testing::TestWithParam<unsigned> {};

// Code-length code: lengths 1, 0, 0, then the 2-bit run z, then a 1 for symbol 3 + z, which stands for symbol
// length 1 + z. Symbols 'a' onwards get that length, so their codes are their index in 1 + z bits.
TEST_P(CodeLengthZeroRun, FollowsTheThirdLength) {
  const unsigned z = GetParam();
  const unsigned symbols = 1u << (1 + z);
  StreamWriter w;
  w.Put(16, symbols);
  w.Put(5, 4 + z).AuxLength(1).AuxLength(0).AuxLength(0).Put(2, z).AuxLength(1);
  w.Put(9, 'a' + symbols);
  for (unsigned i = 0; i < 'a'; ++i) w.PutBits("0");
  for (unsigned i = 0; i < symbols; ++i) w.PutBits("1");
  w.Put(4, 0).Put(4, 0);
  for (unsigned i = 0; i < symbols; ++i) w.Put(static_cast<int>(1 + z), i);
  LoadSegment(w.Bytes(), symbols);

  const auto run = DecodeCaptured();

  EXPECT_EQ(std::string("abcdefghijklmnop").substr(0, symbols), DecodedText(symbols));
  EXPECT_EQ("", run.out);
}

INSTANTIATE_TEST_SUITE_P(Container, CodeLengthZeroRun, ::testing::Values(0u, 1u, 2u, 3u));

TEST(ContainerDecoder, DistanceCodeHasNoZeroRun) {
  StreamWriter w;
  Literals(w, "abcd");
  // Classes 2 and 3 of length 1: the fourth length follows the third directly.
  w.Put(16, 2).Put(5, 0).Put(5, 0).Put(9, 0).Put(9, 256);
  w.Put(4, 4).AuxLength(0).AuxLength(0).AuxLength(1).AuxLength(1);
  w.PutBits(
       "0"
       "1")
      .PutBits(
          "1"
          "00");
  LoadSegment(w.Bytes(), 10);

  DecodeCaptured();

  EXPECT_EQ("abcdabccda", DecodedText(10));
}

// A code length of 20 (7 and thirteen 1 bits) removes 17 bits: the thirteen 1s and the bit after them, which here
// is a 1 too. Symbols 0 and 1 fill the code at length 1, so symbol 2 never enters the table.
TEST(ContainerDecoder, CodeLengthTwentyTakesSeventeenBits) {
  StreamWriter w;
  w.Put(16, 3)
      .Put(5, 3)
      .AuxLength(1)
      .AuxLength(1)
      .PutBits(
          "111"
          "1111111111111"
          "1")
      .Put(2, 0);
  w.Put(9, 0).Put(9, 'k').Put(4, 0).Put(4, 0);
  LoadSegment(w.Bytes(), 3);

  const auto run = DecodeCaptured();

  EXPECT_EQ("kkk", DecodedText(3));
  EXPECT_EQ("", run.out);
}

// Segment 1 ends inside a block; the next decode reads no header and goes on with that block's code.
TEST(ContainerDecoder, BlockCountCarriesOverToTheNextDecode) {
  StreamWriter one;
  one.SingleSymbolBlock(10, 'Q');
  StreamWriter two;
  two.SingleSymbolBlock(10, 'Z');
  SegmentSpec first{kIdentity, 4, one.Bytes()};
  SegmentSpec second{{9, 9, 9}, 3, two.Bytes()};
  LoadImage(MakeContainer(first, second));
  SetDriveIdentity(kIdentity);

  ASSERT_TRUE(SelectSegment(1));
  DecodeCaptured();
  EXPECT_EQ(6u, CurrentBlockCount());

  SetDriveIdentity({9, 9, 9});
  ASSERT_FALSE(SelectSegment(1));
  ASSERT_TRUE(SelectSegment(2));
  DecodeCaptured();
  EXPECT_EQ("QQQ", DecodedText(3));
  EXPECT_EQ(3u, CurrentBlockCount());
}

TEST(ContainerDecoder, CompleteStreamLeavesNoBlockAndLaterDecodeOverwritesFromZero) {
  StreamWriter w;
  w.SingleSymbolBlock(2, 'x');
  LoadSegment(w.Bytes(), 2);
  std::memset(DecodedImage, '#', 8);

  DecodeCaptured();

  EXPECT_EQ(0u, CurrentBlockCount());
  EXPECT_EQ(std::string("xx") + std::string(6, '\0'), DecodedText(8));
}

// Nothing an earlier decode left stays past a later decode's end: the decode area holds another drive's segment
// otherwise, and a range that reaches past the new segment's end would carry it.
TEST(ContainerDecoder, EachDecodeStartsFromAClearedImage) {
  StreamWriter first;
  first.SingleSymbolBlock(6, 'A');
  LoadSegment(first.Bytes(), 6);
  DecodeCaptured();
  DecodedImage[kImageSize - 1] = 0x5A;
  ASSERT_EQ("AAAAAA", DecodedText(6));

  StreamWriter second;
  second.SingleSymbolBlock(2, 'B');
  LoadSegment(second.Bytes(), 2);
  DecodeCaptured();

  EXPECT_EQ(std::string("BB") + std::string(6, '\0'), DecodedText(8));
  EXPECT_EQ(0, DecodedImage[kImageSize - 1]);
}

}  // namespace
}  // namespace kalibrex
