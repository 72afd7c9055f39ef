#include "package/package.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "package/package_sanity.h"
#include "test_support.h"

namespace kalibrex {
namespace {

using testing::PutConfig16;
using testing::PutConfig32;
using testing::ValidStamp;

void Load(const std::vector<std::uint8_t>& stamp) { LoadPackage(stamp.data(), stamp.size()); }

std::uint8_t* Image(std::vector<std::uint8_t>& stamp) { return stamp.data(); }

TEST(Package, BlockStartsWithMarkerAndHasTheFullSize) {
  EXPECT_EQ(0, std::memcmp(PackageBlock, "[[[-->", 6));
  EXPECT_EQ(0x200028u, sizeof PackageBlock);
}

TEST(Package, KindTestNeedsAllFourteenSignatureCharacters) {
  auto stamp = ValidStamp();
  std::memcpy(Image(stamp), "ZEB KVA107 QZ ", 14);
  Load(stamp);
  DetectImageKind();
  EXPECT_EQ(3, ImageKind);

  Image(stamp)[13] = 0;  // zero instead of the final blank
  Load(stamp);
  DetectImageKind();
  EXPECT_EQ(1, ImageKind);
}

TEST(Package, TripletValidity) {
  struct Case {
    std::uint8_t bytes[6];
    bool valid;
  } cases[] = {
      {{0x12, 0xED, 0x34, 0xCB, 0x56, 0xA9}, true},  {{0x00, 0xFF, 0x00, 0xFF, 0x00, 0xFF}, true},
      {{0xFF, 0xFF, 0x00, 0xFF, 0x00, 0xFF}, false}, {{0x00, 0xFF, 0x00, 0x00, 0x00, 0xFF}, false},
      {{0x00, 0xFF, 0x00, 0xFF, 0x01, 0xFF}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(c.valid, IsValidTriplet(c.bytes));
}

TEST(Package, ChecksumCoversWordsUpToTheCheckWordOnly) {
  std::vector<std::uint8_t> image(kImageSize, 0);
  EXPECT_TRUE(DecodedImageChecksumOk(image.data()));
  for (std::uint32_t at : {0u, 1u, 0x12345u, 0x19FFFAu, 0x19FFFBu}) {
    image[at] = 1;
    EXPECT_FALSE(DecodedImageChecksumOk(image.data())) << std::hex << at;
    image[at] = 0;
  }
  for (std::uint32_t at : {0x19FFFCu, 0x1FFFFFu}) {
    image[at] = 0x55;
    EXPECT_TRUE(DecodedImageChecksumOk(image.data())) << std::hex << at;
  }
  // Words summing to 0x1234 need the check word 0xEDCC.
  image.assign(kImageSize, 0);
  image[0] = 0x12;
  image[1] = 0x34;
  image[0x19FFFA] = 0xED;
  image[0x19FFFB] = 0xCC;
  EXPECT_TRUE(DecodedImageChecksumOk(image.data()));
}

TEST(Package, ConfigRecordDecodesBigEndian) {
  auto stamp = ValidStamp();
  const std::uint8_t record[] = {'A',  'B',  'C',  'D',  0x00, 0x00, 0x00, 0x00, 0x1A, 0x00, 0x00,
                                 0x80, 0x00, 0x00, 0x19, 0x00, 0x00, 0x00, 0x00, 0x3C, 0x01, 0x01};
  std::memcpy(stamp.data() + kConfigOffsetInBlock - kMarkerSize, record, sizeof record);
  Load(stamp);
  const PackageConfigValues v = DecodePackageConfig();
  EXPECT_EQ(0u, v.DownloadStart);
  EXPECT_EQ(0x1A0000u, v.DownloadLength);
  EXPECT_EQ(0x8000u, v.ChunkSize);
  EXPECT_EQ(0x190000u, v.IdentityOffset);
  EXPECT_EQ(60u, v.CommandTimeout);
  EXPECT_TRUE(v.SilentByDefault);
  EXPECT_TRUE(v.WriteExitCodeFile);
  EXPECT_EQ("ABCD", PackageTargetVersion());
}

TEST(Package, VersionTextRunsOnWhenItsEndByteIsNotZero) {
  auto stamp = ValidStamp("LVA-101", "V1.0");
  stamp[kConfigOffsetInBlock - kMarkerSize + 4] = 'X';
  PutConfig16(stamp, 5, 0x4142);  // "AB", then byte 7 is 0
  Load(stamp);
  EXPECT_EQ("V1.0XAB", PackageTargetVersion());
}

TEST(Package, UpdateFlagsIsTheOnlyWritableOption) {
  auto stamp = ValidStamp();
  stamp[kOptionsOffsetInBlock - kMarkerSize + 1] = 0x25;
  Load(stamp);
  EXPECT_EQ(0x25, PackageOption(kUpdateFlags));
  SetUpdateFlags(0x05);
  EXPECT_EQ(0x05, PackageOption(kUpdateFlags));
  ResetPackageState();
  EXPECT_EQ(0x25, PackageOption(kUpdateFlags));
}

TEST(PackageSanity, RefusesValuesThatWouldLeaveTheImage) {
  struct Case {
    const char* name;
    const char* model;
    std::uint16_t chunk;
    std::uint16_t start;
    std::uint32_t length;
    std::uint32_t identityOffset;
    bool container;
    bool usable;
  } cases[] = {
      {"good family 1", "LVA-101", 0x8000, 0, 0x1A0000, 0x190000, false, true},
      {"chunk size 0", "LVA-101", 0, 0, 0x1A0000, 0x190000, false, false},
      {"identity past the image", "LVA-101", 0x8000, 0, 0x1A0000, 0x1FFC01, false, false},
      {"identity at the very end", "LVA-101", 0x8000, 0, 0x1A0000, 0x1FFC00, false, true},
      {"identity offset wraps", "LVA-101", 0x8000, 0, 0x1A0000, 0xFFFFFF00, false, false},
      {"container ignores identity offset", "LVA-101", 0x8000, 0, 0x1A0000, 0xFFFFFF00, true, true},
      {"family 1 whole chunks past the end", "LVA-101", 0x8000, 0x8000, 0x200000, 0x190000, false, false},
      {"family 1 remainder is never sent", "LVA-101", 0x8000, 0x8000, 0x1F8000 + 0x7FFF, 0x190000, false, true},
      {"family 5 range past the end", "MRT-301", 0x8000, 0xFFFF, 0x200000, 0x190000, false, false},
      {"family 2 fixed ranges fit", "KVA-109", 0x8000, 0xFFFF, 0xFFFFFFFF, 0x190000, false, true},
      {"family 4 fixed ranges fit", "KXA-401", 0x7000, 0xFFFF, 0, 0x190000, false, true},
      {"no family, only the chunk size", "KVA-101", 1, 0xFFFF, 0xFFFFFFFF, 0x190000, false, true},
  };
  for (const Case& c : cases) {
    auto stamp = ValidStamp(c.model);
    PutConfig16(stamp, 5, c.start);
    PutConfig32(stamp, 7, c.length);
    PutConfig16(stamp, 11, c.chunk);
    PutConfig32(stamp, 13, c.identityOffset);
    if (c.container) std::memcpy(Image(stamp), "ZEB KVA107 QZ ", 14);
    Load(stamp);
    std::string problem;
    EXPECT_EQ(c.usable, CheckPackageSanity(problem)) << c.name << ": " << problem;
    EXPECT_EQ(c.usable, problem.empty()) << c.name;
  }
}

}  // namespace
}  // namespace kalibrex
