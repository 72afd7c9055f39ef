// Segment selection: which head is read, what it leaves as the current segment, and where segment 1's data ends.
#include <gtest/gtest.h>

#include <cstring>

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

constexpr std::array<std::uint8_t, 3> kFirst{0x11, 0x22, 0x33};
constexpr std::array<std::uint8_t, 3> kSecond{0x44, 0x55, 0x66};

std::vector<std::uint8_t> Stream(std::uint16_t count, char c) {
  StreamWriter w;
  w.SingleSymbolBlock(count, static_cast<std::uint8_t>(c));
  return w.Bytes();
}

// Segment 1 gets a padded stream so that C1 is not a round number.
std::vector<std::uint8_t> TwoSegments() {
  auto data1 = Stream(5, '1');
  data1.resize(37, 0xEE);
  return MakeContainer({kFirst, 5, data1}, {kSecond, 7, Stream(7, '2')});
}

TEST(ContainerSelect, MatchingSegmentOneBecomesCurrent) {
  LoadImage(TwoSegments());
  SetDriveIdentity(kFirst);

  ASSERT_TRUE(SelectSegment(1));

  const CurrentSegmentValues& s = CurrentSegment();
  EXPECT_EQ(14u, s.IdentityPosition);
  EXPECT_EQ(48u, s.ReadPosition);
  EXPECT_EQ(5u, s.DecodedSize);
  EXPECT_EQ(37u, s.BytesLeft);
  EXPECT_EQ(48u + 37u, s.SegmentCursor);
  DecodeCaptured();
  EXPECT_EQ("11111", DecodedText(5));
}

TEST(ContainerSelect, SegmentTwoHeadIsReadAt48PlusC1) {
  LoadImage(TwoSegments());
  SetDriveIdentity(kSecond);

  ASSERT_FALSE(SelectSegment(1));
  ASSERT_TRUE(SelectSegment(2));

  const std::uint32_t head2 = 48 + 37;
  const CurrentSegmentValues& s = CurrentSegment();
  EXPECT_EQ(head2 + 14, s.IdentityPosition);
  EXPECT_EQ(head2 + 48, s.ReadPosition);
  EXPECT_EQ(7u, s.DecodedSize);
  // The cursor is the examined segment's compressed size plus 48, not an image position past it.
  EXPECT_EQ(48u + Stream(7, '2').size(), s.SegmentCursor);
  DecodeCaptured();
  EXPECT_EQ("2222222", DecodedText(7));
}

struct IdentityCase {
  const char* name;
  std::array<std::uint8_t, 6> head;  // value, complement, value, complement, value, complement
  bool matches;
};

class ContainerIdentity : public ::testing::TestWithParam<IdentityCase> {};

TEST_P(ContainerIdentity, ComparesTheThreeValuesOnly) {
  auto image = TwoSegments();
  std::copy(GetParam().head.begin(), GetParam().head.end(), image.begin() + 14);
  LoadImage(image);
  SetDriveIdentity(kFirst);

  EXPECT_EQ(GetParam().matches, SelectSegment(1));
}

INSTANTIATE_TEST_SUITE_P(
    Container, ContainerIdentity,
    ::testing::Values(IdentityCase{"all_equal", {0x11, 0xEE, 0x22, 0xDD, 0x33, 0xCC}, true},
                      IdentityCase{"complements_ignored", {0x11, 0x00, 0x22, 0x00, 0x33, 0x00}, true},
                      IdentityCase{"first_differs", {0x12, 0xED, 0x22, 0xDD, 0x33, 0xCC}, false},
                      IdentityCase{"second_differs", {0x11, 0xEE, 0x23, 0xDC, 0x33, 0xCC}, false},
                      IdentityCase{"third_differs", {0x11, 0xEE, 0x22, 0xDD, 0x34, 0xCB}, false},
                      IdentityCase{"complement_in_value_place", {0xEE, 0x11, 0xDD, 0x22, 0xCC, 0x33}, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ContainerSelect, SegmentOneRestartsTheCursor) {
  LoadImage(TwoSegments());
  SetDriveIdentity(kSecond);
  ASSERT_FALSE(SelectSegment(1));
  ASSERT_TRUE(SelectSegment(2));

  ASSERT_FALSE(SelectSegment(1));
  EXPECT_EQ(14u, CurrentSegment().IdentityPosition);
  ASSERT_TRUE(SelectSegment(2));
  EXPECT_EQ(48u + 37u + 14u, CurrentSegment().IdentityPosition);
}

// Segment 1's compressed size covers only the block count; the rest of its header must come from zero bits, not
// from segment 2's head that follows in the image. Zero bits make every code the single symbol 0.
TEST(ContainerSelect, SegmentOneDataEndsAtItsCompressedSize) {
  auto image = MakeContainer({kFirst, 5, {0x00, 0x05}}, {kSecond, 0xFFFFFFFF, std::vector<std::uint8_t>(64, 0xFF)});
  std::fill(image.begin() + 48 + 2, image.begin() + 48 + 2 + 14, 0xFF);
  LoadImage(image);
  SetDriveIdentity(kFirst);
  std::memset(DecodedImage, '#', 8);

  ASSERT_TRUE(SelectSegment(1));
  DecodeCaptured();

  EXPECT_EQ(std::string(8, '\0'), DecodedText(8)) << "five decoded zeros, then the cleared rest";
  EXPECT_EQ(0u, CurrentSegment().BytesLeft);
  EXPECT_EQ(48u + 2u, CurrentSegment().ReadPosition);
}

}  // namespace
}  // namespace kalibrex
