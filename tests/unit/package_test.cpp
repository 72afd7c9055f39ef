/*
 * Unit tests for the package stamp: the block's marker and size, image-kind detection, identity
 * triplets, the decoded image's checksum, big-endian config decoding, the one writable option, and
 * CheckPackage's table of refusals. Each test builds a stamp with ValidStamp and patches bytes at
 * block offsets minus kMarkerSize, since the stamp begins after the marker. It then hands the
 * stamp to LoadPackage before querying what was loaded. The image part of a stamp starts at its
 * first byte, so image offsets index the stamp directly. Each test loads its own stamp before it
 * reads anything.
 */
#include "package/package.h"

#include <gtest/gtest.h>

#include <algorithm>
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

// Byte 0 of a stamp is byte 0 of the image, so tests write image offsets straight into the vector.
std::uint8_t* Image(std::vector<std::uint8_t>& stamp) { return stamp.data(); }

TEST(Package, BlockStartsWithMarkerAndHasTheFullSize) {
  EXPECT_EQ(0, std::memcmp(PackageBlock, "[[[-->", 6));
  // 0x200028 bytes: the test fixes the block's full size, marker included.
  EXPECT_EQ(0x200028u, sizeof PackageBlock);
}

TEST(Package, KindTestNeedsAllFourteenSignatureCharacters) {
  auto stamp = ValidStamp();
  // Writes the 14-byte signature over the start of the image; DetectImageKind reports kind 3 for
  // it.
  std::memcpy(Image(stamp), "ZEB KVA107 QZ ", 14);
  Load(stamp);
  DetectImageKind();
  EXPECT_EQ(3, ImageKind);

  Image(stamp)[13] = 0;  // zero instead of the final blank
  Load(stamp);
  DetectImageKind();
  // Changing only byte 13 drops the result to kind 1, so the match compares all 14 bytes and not a
  // prefix.
  EXPECT_EQ(1, ImageKind);
}

// Every valid case pairs each byte with its bitwise complement (0x12/0xED, 0x34/0xCB, 0x56/0xA9,
// or 0x00/0xFF). Each invalid case breaks exactly one of the three pairs: the first, the second or
// the third.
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

// The check passes when the big-endian 16-bit words from offset 0 through the check word at
// 0x19FFFA sum to zero modulo 0x10000. Bytes from 0x19FFFC on lie outside the sum.
TEST(Package, ChecksumCoversWordsUpToTheCheckWordOnly) {
  std::vector<std::uint8_t> image(kImageSize, 0);
  // An all-zero image sums to zero and so passes.
  EXPECT_TRUE(DecodedImageChecksumOk(image.data()));
  // Setting either byte of the first word, a byte in the middle, or either byte of the check word
  // changes the sum.
  for (std::uint32_t at : {0u, 1u, 0x12345u, 0x19FFFAu, 0x19FFFBu}) {
    image[at] = 1;
    EXPECT_FALSE(DecodedImageChecksumOk(image.data())) << std::hex << at;
    image[at] = 0;
  }
  // Bytes after the check word, up to the last image byte 0x1FFFFF, never affect the result; they
  // stay at 0x55 until the assign below clears them.
  for (std::uint32_t at : {0x19FFFCu, 0x1FFFFFu}) {
    image[at] = 0x55;
    EXPECT_TRUE(DecodedImageChecksumOk(image.data())) << std::hex << at;
  }
  // Words summing to 0x1234 need the check word 0xEDCC.
  image.assign(kImageSize, 0);
  // 0x1234 + 0xEDCC = 0x10000, which wraps to 0 in 16 bits.
  image[0] = 0x12;
  image[1] = 0x34;
  image[0x19FFFA] = 0xED;
  image[0x19FFFB] = 0xCC;
  EXPECT_TRUE(DecodedImageChecksumOk(image.data()));
}

TEST(Package, ConfigRecordDecodesBigEndian) {
  auto stamp = ValidStamp();
  // Layout traced from this record: bytes 0-3 hold the version text and byte 4 its terminator.
  // Bytes 5-6 hold DownloadStart, 7-10 DownloadLength, 11-12 ChunkSize, 13-16 IdentityOffset and
  // 18-19 CommandTimeout (0x003C = 60). Bytes 20 and 21 are the two flags. Every multi-byte field
  // is stored most significant byte first.
  const std::uint8_t record[] = {'A',  'B',  'C',  'D',  0x00, 0x00, 0x00, 0x00, 0x1A, 0x00, 0x00,
                                 0x80, 0x00, 0x00, 0x19, 0x00, 0x00, 0x00, 0x00, 0x3C, 0x01, 0x01};
  // The record goes at the config offset within the block, shifted by kMarkerSize to index the
  // stamp.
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
  // The version text stops at the zero in byte 4.
  EXPECT_EQ("ABCD", PackageTargetVersion());
}

TEST(Package, VersionTextRunsOnWhenItsEndByteIsNotZero) {
  auto stamp = ValidStamp("LVA-101", "V1.0");
  // Byte 4 is the last byte of the version field; making it nonzero lets reading run on into
  // DownloadStart at bytes 5-6.
  stamp[kConfigOffsetInBlock - kMarkerSize + 4] = 'X';
  PutConfig16(stamp, 5, 0x4142);  // "AB", then byte 7 is 0
  Load(stamp);
  // Reads "V1.0", then 'X' from byte 4, then 'A' and 'B' from the start field, and stops at the
  // zero high byte of DownloadLength.
  EXPECT_EQ("V1.0XAB", PackageTargetVersion());
}

// The value read starts as the package's options byte. SetUpdateFlags changes only the working
// value, and ResetPackageState brings back the value from the stamp.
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

// How the image part of a test package is filled.
enum class Fill {
  Raw,        // zeros but for the identity triplet at 0x1903FA
  RawZeros,   // nothing but zeros
  RawLow,     // 0x11 below 0x1A0000, zeros from there on
  RawFilled,  // 0x11 throughout
  Container,  // a container whose heads hold the case's sizes
};

// Writes a 32-bit value most significant byte first at an image offset; the caller keeps at + 4
// inside the stamp.
void PutImage32(std::vector<std::uint8_t>& stamp, std::size_t at, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) stamp[at + i] = static_cast<std::uint8_t>(value >> (24 - 8 * i));
}

// Each case patches one valid stamp and expects one PackageFault from CheckPackage. With a Raw
// fill the triplet sits at offset + 0x3FA, so IdentityOffset 0x1FFC00 ends its six bytes exactly
// at 0x200000, while 0x1FFC01 goes one past. A family 1 range of 0x1A0000 in 0x7000 chunks is 59
// whole chunks (0x19D000) plus 0x3000 bytes that would never be sent, hence Unusable.
TEST(PackageSanity, RefusesPackagesThatWouldLeaveTheImageOrSendNothingReal) {
  using F = PackageFault;
  // kFull is the largest decoded segment size accepted here; kFull + 1 is refused.
  constexpr std::uint32_t kFull = 0x200000;
  struct Case {
    const char* name;
    const char* model;
    std::uint16_t chunk;
    std::uint16_t start;
    std::uint32_t length;
    std::uint32_t identityOffset;
    std::uint8_t flags;
    Fill fill;
    // Container only: segment 1's decoded and compressed size, segment 2's decoded and compressed size.
    std::uint32_t decoded1, compressed1, decoded2, compressed2;
    // None must come with an empty problem text, and every other result with a nonempty one, as
    // the loop's last check requires.
    PackageFault fault;
  } cases[] = {
      {"good family 1", "LVA-101", 0x8000, 0, 0x1A0000, 0x190000, 4, Fill::Raw, 0, 0, 0, 0, F::None},
      {"chunk size 0", "LVA-101", 0, 0, 0x1A0000, 0x190000, 4, Fill::Raw, 0, 0, 0, 0, F::Unusable},
      {"identity past the image", "LVA-101", 0x8000, 0, 0x1A0000, 0x1FFC01, 4, Fill::Raw, 0, 0, 0, 0, F::Unusable},
      {"identity at the very end", "LVA-101", 0x8000, 0, 0x1A0000, 0x1FFC00, 4, Fill::Raw, 0, 0, 0, 0, F::None},
      {"identity offset wraps", "LVA-101", 0x8000, 0, 0x1A0000, 0xFFFFFF00, 4, Fill::Raw, 0, 0, 0, 0, F::Unusable},
      {"family 1 whole chunks past the end", "LVA-101", 0x8000, 0x8000, 0x200000, 0x190000, 4, Fill::Raw, 0, 0, 0, 0,
       F::Unusable},
      {"family 1 last whole chunk at the very end", "LVA-101", 0x8000, 0x8000, 0x1F8000, 0x190000, 4, Fill::Raw, 0, 0,
       0, 0, F::None},
      {"family 5 range past the end", "MRT-301", 0x8000, 0xFFFF, 0x200000, 0x190000, 0, Fill::Raw, 0, 0, 0, 0,
       F::Unusable},
      {"family 2 fixed ranges fit", "KVA-109", 0x8000, 0xFFFF, 0xFFFFFFFF, 0x190000, 0, Fill::Raw, 0, 0, 0, 0, F::None},
      {"family 4 fixed ranges fit", "KXA-401", 0x7000, 0xFFFF, 0, 0x190000, 0, Fill::Raw, 0, 0, 0, 0, F::None},
      {"no family, only the chunk size", "KVA-101", 1, 0xFFFF, 0xFFFFFFFF, 0x190000, 0, Fill::Raw, 0, 0, 0, 0, F::None},

      // A run that would commit without having downloaded anything.
      {"family 1 download length 0", "LVA-101", 0x8000, 0, 0, 0x190000, 4, Fill::Raw, 0, 0, 0, 0, F::Unusable},
      {"family 1 one byte short of a chunk", "LVA-101", 0x8000, 0, 0x7FFF, 0x190000, 4, Fill::Raw, 0, 0, 0, 0,
       F::Unusable},
      {"family 1 one chunk of zeros", "LVA-101", 0x8000, 0, 0x8000, 0x190000, 4, Fill::Raw, 0, 0, 0, 0, F::OnlyZeros},
      {"family 1 one chunk of data", "LVA-101", 0x8000, 0, 0x8000, 0x190000, 4, Fill::RawLow, 0, 0, 0, 0, F::None},
      {"family 5 download length below a chunk", "MRT-302", 0x8000, 0, 0x7FFF, 0x190000, 0, Fill::RawLow, 0, 0, 0, 0,
       F::Unusable},
      {"family 5 boot chunk does not cover the main save", "MRT-301", 0x8000, 0, 0, 0x190000, 2, Fill::RawLow, 0, 0, 0,
       0, F::Unusable},
      {"family 2 always sends its fixed main range", "KVA-109", 0x8000, 0, 0, 0x190000, 0, Fill::Raw, 0, 0, 0, 0,
       F::None},

      // A range sent in whole chunks only, whose last bytes would never reach the drive before the commit.
      {"family 1 range of 0x1A0000 in chunks of 0x7000", "LVA-101", 0x7000, 0, 0x1A0000, 0x190000, 4, Fill::Raw, 0, 0,
       0, 0, F::Unusable},
      {"family 1 remainder past whole chunks that fit", "LVA-101", 0x8000, 0x8000, 0x1F8000 + 0x7FFF, 0x190000, 4,
       Fill::Raw, 0, 0, 0, 0, F::Unusable},
      {"family 1 one byte over", "LVA-101", 0x8000, 0, 0x1A0001, 0x190000, 4, Fill::Raw, 0, 0, 0, 0, F::Unusable},
      {"family 2 upper range in chunks of 0x7000", "KVA-109", 0x7000, 0, 0x1A0000, 0x190000, 4, Fill::RawFilled, 0, 0,
       0, 0, F::Unusable},
      {"family 2 single upper range in chunks of 0x7000", "KVA-109", 0x7000, 0, 0x40000, 0x190000, 0, Fill::RawFilled,
       0, 0, 0, 0, F::Unusable},
      {"family 2 main range alone is sent in pieces", "KVA-109", 0x7000, 0x1000, 0x1A0000, 0x190000, 2, Fill::RawFilled,
       0, 0, 0, 0, F::None},
      {"family 3 upper range in chunks of 0x7000", "MRW-502", 0x7000, 0, 0x1A0000, 0x190000, 4, Fill::RawFilled, 0, 0,
       0, 0, F::Unusable},
      {"family 3 main range alone is sent in pieces", "MRW-502", 0x7000, 0, 0x1A0000, 0x190000, 2, Fill::RawFilled, 0,
       0, 0, 0, F::None},
      {"family 4 upper range in chunks of 0x7000", "KXA-201", 0x7000, 0, 0x1A0000, 0x190000, 0x25, Fill::RawFilled, 0,
       0, 0, 0, F::Unusable},
      {"family 4 upper range in chunks of 0x6000, pre-range and main range in pieces", "KXA-201", 0x6000, 0, 0x1A0000,
       0x190000, 0x25, Fill::RawFilled, 0, 0, 0, 0, F::None},
      {"family 5 range in chunks of 0x7000", "MRT-302", 0x7000, 0, 0x1A0000, 0x190000, 0, Fill::RawFilled, 0, 0, 0, 0,
       F::Unusable},

      // Ranges that would send nothing but zeros.
      {"family 1 image of zeros", "LVA-101", 0x8000, 0, 0x1A0000, 0x190000, 4, Fill::RawZeros, 0, 0, 0, 0,
       F::OnlyZeros},
      {"family 1 range of zeros in a filled image", "LVA-101", 0x8000, 0, 0x1A0000, 0x190000, 4, Fill::RawLow, 0, 0, 0,
       0, F::None},
      {"family 2 upper range of zeros, sent", "KVA-109", 0x8000, 0, 0x1A0000, 0x190000, 4, Fill::RawLow, 0, 0, 0, 0,
       F::OnlyZeros},
      {"family 2 upper range of zeros, not sent", "KVA-109", 0x8000, 0, 0x1A0000, 0x190000, 2, Fill::RawLow, 0, 0, 0, 0,
       F::None},
      {"family 2 single range of zeros", "KVA-109", 0x8000, 0, 0x40000, 0x190000, 0, Fill::RawLow, 0, 0, 0, 0,
       F::OnlyZeros},
      {"family 3 upper range half zeros", "MRW-501", 0x8000, 0, 0x1A0000, 0x190000, 4, Fill::RawLow, 0, 0, 0, 0,
       F::None},
      {"family 4 upper range of zeros", "KXA-201", 0x8000, 0, 0x1A0000, 0x190000, 1, Fill::RawLow, 0, 0, 0, 0,
       F::OnlyZeros},
      {"family 5 image of zeros", "PRT-301", 0x8000, 0, 0x1A0000, 0x190000, 0, Fill::RawZeros, 0, 0, 0, 0,
       F::OnlyZeros},

      // Containers: both heads and both streams inside the image; segments that reach the ranges sent.
      {"container ignores identity offset", "LVA-101", 0x8000, 0, 0x1A0000, 0xFFFFFF00, 4, Fill::Container, kFull, 100,
       kFull, 100, F::None},
      {"segment 1 stream past the image", "LVA-101", 0x8000, 0, 0x1A0000, 0, 4, Fill::Container, kFull, kFull - 47,
       kFull, 0, F::Unusable},
      {"segment 1 stream to the very end", "LVA-101", 0x8000, 0, 0x1A0000, 0, 4, Fill::Container, kFull, kFull - 96,
       kFull, 0, F::None},
      {"segment 2 head past the image", "LVA-101", 0x8000, 0, 0x1A0000, 0, 4, Fill::Container, kFull, kFull - 48 - 47,
       kFull, 0, F::Unusable},
      {"segment 1 size wraps the cursor to the image start", "LVA-101", 0x8000, 0, 0x1A0000, 0, 4, Fill::Container,
       kFull, 0xFFFFFFD0, kFull, 0, F::Unusable},
      {"segment 2 stream past the image", "LVA-101", 0x8000, 0, 0x1A0000, 0, 4, Fill::Container, kFull, 100, kFull,
       kFull - 195, F::Unusable},
      {"segment decodes past the decoded image", "LVA-101", 0x8000, 0, 0x1A0000, 0, 4, Fill::Container, kFull, 100,
       kFull + 1, 100, F::Unusable},
      {"segment 2 decodes to nothing", "LVA-101", 0x8000, 0, 0x1A0000, 0, 4, Fill::Container, kFull, 100, 0, 0,
       F::OnlyZeros},
      {"segment 1 decodes to nothing", "KVA-109", 0x8000, 0, 0x1A0000, 0, 0, Fill::Container, 0, 100, kFull, 100,
       F::OnlyZeros},
      {"segment ends before the upper range", "KVA-109", 0x8000, 0, 0x1A0000, 0, 4, Fill::Container, 0x1A0000, 100,
       kFull, 100, F::OnlyZeros},
      {"segment ends before an upper range not sent", "KVA-109", 0x8000, 0, 0x1A0000, 0, 0, Fill::Container, 0x1A0000,
       100, kFull, 100, F::None},
      {"segment 1 ends inside the download range", "LVA-101", 0x8000, 0, 0x1A0000, 0, 4, Fill::Container, 0x100, 100,
       kFull, 100, F::OnlyZeros},
      {"segment 2 ends one byte short of the download range's end", "LVA-101", 0x8000, 0, 0x1A0000, 0, 4,
       Fill::Container, kFull, 100, 0x19FFFF, 100, F::OnlyZeros},
      {"segments end exactly where the download range does", "LVA-101", 0x8000, 0, 0x1A0000, 0, 4, Fill::Container,
       0x1A0000, 100, 0x1A0000, 100, F::None},
      {"segment ends inside the upper range", "KVA-109", 0x8000, 0, 0x1A0000, 0, 4, Fill::Container, 0x1A0004, 100,
       kFull, 100, F::OnlyZeros},
      {"segment ends inside a range that starts later", "KVA-108", 0x8000, 0x4000, 0x18000, 0, 4, Fill::Container,
       0x1BFFF, 100, kFull, 100, F::OnlyZeros},
      {"container sent as stored by family 3", "MRW-501", 0x8000, 0, 0x1A0000, 0, 0, Fill::Container, 0, 100, 0, 100,
       F::None},
  };
  // Each case starts from a fresh ValidStamp for its model, so nothing from the previous case's
  // image or config carries over.
  for (const Case& c : cases) {
    auto stamp = ValidStamp(c.model);
    // Config offsets 5, 7, 11 and 13 are DownloadStart, DownloadLength, ChunkSize and
    // IdentityOffset, as in ValidStamp and the config decoding test.
    PutConfig16(stamp, 5, c.start);
    PutConfig32(stamp, 7, c.length);
    PutConfig16(stamp, 11, c.chunk);
    PutConfig32(stamp, 13, c.identityOffset);
    // The flags go into the package's UpdateFlags option, which the cases use to choose whether
    // the upper range is sent.
    stamp[kOptionsOffsetInBlock - kMarkerSize + kUpdateFlags] = c.flags;
    // Zeroing first also wipes the identity triplet ValidStamp placed, which Container cases do
    // without.
    if (c.fill == Fill::RawZeros || c.fill == Fill::Container) std::fill_n(Image(stamp), kImageSize, 0);
    if (c.fill == Fill::RawLow) std::fill_n(Image(stamp), 0x1A0000, 0x11);
    if (c.fill == Fill::RawFilled) std::fill_n(Image(stamp), kImageSize, 0x11);
    // The first head starts at image offset 0 with the 14-byte signature, its decoded size at 20
    // and its compressed size at 26. Its stream follows the 48-byte head, and the second head
    // starts right after that stream.
    if (c.fill == Fill::Container) {
      std::memcpy(Image(stamp), "ZEB KVA107 QZ ", 14);
      PutImage32(stamp, 20, c.decoded1);
      PutImage32(stamp, 26, c.compressed1);
      // Computed in 64 bits so the test itself never wraps. With compressed1 = 0xFFFFFFD0 the
      // result is 0x100000000, which a 32-bit cursor would see as 0. With kFull - 96 the second
      // head begins at kFull - 48.
      const std::uint64_t second = std::uint64_t{c.compressed1} + 48;
      // A second head is written only when all 48 of its bytes fit. With compressed1 = kFull - 95
      // it would start at kFull - 47, so it is left out, and that case expects Unusable.
      if (second + 48 <= kImageSize) {
        PutImage32(stamp, second + 20, c.decoded2);
        PutImage32(stamp, second + 26, c.compressed2);
      }
      // Compressed bytes that are not all zero, as a stream's are.
      std::fill_n(Image(stamp) + 48, std::min<std::uint64_t>(c.compressed1, kImageSize - 48), 0x5A);
    }
    Load(stamp);
    std::string problem;
    // The problem text goes into the failure message, so a wrong result shows why the case was
    // refused.
    EXPECT_EQ(c.fault, CheckPackage(problem)) << c.name << ": " << problem;
    // Checks that CheckPackage fills the problem text exactly when it reports a fault.
    EXPECT_EQ(c.fault == F::None, problem.empty()) << c.name;
  }
}

// SentRangesHoldData judges a decoded image by the ranges the package's options select. With
// UpdateFlags 0x04 on KVA-109, those include the upper range at 0x1A0000 of length 0x40000.
TEST(PackageSanity, DecodedImageOfZerosInTheRangesSentIsRefused) {
  auto stamp = ValidStamp("KVA-109");
  stamp[kOptionsOffsetInBlock - kMarkerSize + kUpdateFlags] = 0x04;
  Load(stamp);
  std::vector<std::uint8_t> decoded(kImageSize, 0);
  std::string problem;
  EXPECT_FALSE(SentRangesHoldData(decoded.data(), problem));
  std::fill_n(decoded.begin(), 0x1A0000, 0x22);  // main range only: the upper range is sent as well
  EXPECT_FALSE(SentRangesHoldData(decoded.data(), problem));
  EXPECT_NE(std::string::npos, problem.find("upper range 0x1A0000 + 0x40000")) << problem;
  // 0x1DFFFF is the last byte of the upper range (0x1A0000 + 0x40000 - 1), so one nonzero byte
  // there is enough.
  decoded[0x1DFFFF] = 1;
  EXPECT_TRUE(SentRangesHoldData(decoded.data(), problem)) << problem;
  SetUpdateFlags(0x00);  // the working value changes nothing: the ranges follow the package
  decoded[0x1DFFFF] = 0;
  // With the working flags at 0 the upper range is still checked, so clearing its only nonzero
  // byte fails again.
  EXPECT_FALSE(SentRangesHoldData(decoded.data(), problem));
}

}  // namespace
}  // namespace kalibrex
