#include "package/package.h"

#include <algorithm>
#include <cstring>

namespace kalibrex {

// Only the marker is given here; a packaging tool finds it in the executable and writes the rest. The nonzero
// initialiser keeps the whole block in the file's data section rather than in zero-filled memory.
alignas(16) unsigned char PackageBlock[kPackageBlockSize] = {'[', '[', '[', '-', '-', '>'};

const char ContainerSignature[15] = "ZEB KVA107 QZ ";

std::uint8_t ImageKind = kImageKindRaw;
std::uint8_t DecodedImage[kImageSize];

namespace {

std::uint8_t g_initialUpdateFlags = 0;
bool g_initialUpdateFlagsKnown = false;

std::uint8_t* ConfigBytes() { return PackageBlock + kConfigOffsetInBlock; }

// Text from `start` up to the first zero byte, never past the end of the block.
std::string TextUpTo(std::size_t start) {
  const auto* first = reinterpret_cast<const char*>(PackageBlock + start);
  const auto* last = reinterpret_cast<const char*>(PackageBlock + kPackageBlockSize);
  return std::string(first, std::find(first, last, '\0'));
}

}  // namespace

const std::uint8_t* FirmwareImage() { return PackageBlock + kImageOffsetInBlock; }

std::uint8_t* PackageConfigBytes() { return ConfigBytes(); }

std::string PackageModelCode() { return TextUpTo(kModelCodeOffsetInBlock); }

// A fifth byte other than zero makes the text run on over the following record bytes; the block's end stops it.
std::string PackageTargetVersion() { return TextUpTo(kConfigOffsetInBlock); }

PackageConfigValues DecodePackageConfig() {
  const std::uint8_t* c = ConfigBytes();
  PackageConfigValues v;
  v.DownloadStart = BigEndian16(c + 5);
  v.DownloadLength = BigEndian32(c + 7);
  v.ChunkSize = BigEndian16(c + 11);
  v.IdentityOffset = BigEndian32(c + 13);
  v.CommandTimeout = BigEndian16(c + 18);
  v.SilentByDefault = c[20] != 0;
  v.WriteExitCodeFile = c[21] != 0;
  return v;
}

std::uint8_t PackageOption(int index) {
  if (index < 0 || index > 3) return 0;
  return PackageBlock[kOptionsOffsetInBlock + static_cast<std::size_t>(index)];
}

void SetUpdateFlags(std::uint8_t value) {
  if (!g_initialUpdateFlagsKnown) {
    g_initialUpdateFlags = PackageBlock[kOptionsOffsetInBlock + kUpdateFlags];
    g_initialUpdateFlagsKnown = true;
  }
  PackageBlock[kOptionsOffsetInBlock + kUpdateFlags] = value;
}

std::uint8_t InitialUpdateFlags() {
  return g_initialUpdateFlagsKnown ? g_initialUpdateFlags : PackageBlock[kOptionsOffsetInBlock + kUpdateFlags];
}

void DetectImageKind() {
  const std::uint8_t* image = FirmwareImage();
  for (std::size_t i = 0; i < kContainerSignatureLength; ++i) {
    if (image[i] != static_cast<std::uint8_t>(ContainerSignature[i])) return;
  }
  ImageKind = kImageKindContainer;
}

// Offsets past the image read as zero: the sanity check refuses such packages, so this only guards the buffer.
std::uint8_t ImageByte(std::uint32_t offset) { return offset < kImageSize ? FirmwareImage()[offset] : 0; }

bool IsValidTriplet(const std::uint8_t* six) {
  for (int pair = 0; pair < 3; ++pair) {
    if (six[2 * pair] + six[2 * pair + 1] != 255) return false;
  }
  return true;
}

void RawIdentityTriplet(std::uint8_t out[6]) {
  const std::uint32_t base = DecodePackageConfig().IdentityOffset;
  for (std::uint32_t i = 0; i < 6; ++i) {
    const std::uint64_t at = std::uint64_t{base} + kRawIdentityDelta + i;
    out[i] = at < kImageSize ? FirmwareImage()[at] : 0;
  }
}

bool DecodedImageChecksumOk(const std::uint8_t* decoded) {
  std::uint32_t sum = 0;
  for (std::uint32_t k = 0; k < kChecksumEnd; k += 2) sum += BigEndian16(decoded + k);
  return (sum & 0xFFFF) == 0;
}

void LoadPackage(const std::uint8_t* stamp, std::size_t size) {
  const std::size_t copied = std::min(size, kStampSize);
  std::memcpy(PackageStampArea(), stamp, copied);
  std::memset(PackageStampArea() + copied, 0, kStampSize - copied);
  PackageLoaded();
}

bool PackageIsBlank() {
  const std::uint8_t* stamp = PackageBlock + kMarkerSize;
  // The first byte is zero and every byte equals the one before it.
  return stamp[0] == 0 && std::memcmp(stamp, stamp + 1, kStampSize - 1) == 0;
}

std::uint8_t* PackageStampArea() { return PackageBlock + kMarkerSize; }

void PackageLoaded() {
  g_initialUpdateFlags = PackageBlock[kOptionsOffsetInBlock + kUpdateFlags];
  g_initialUpdateFlagsKnown = true;
  ResetPackageState();
}

void ResetPackageState() {
  ImageKind = kImageKindRaw;
  if (g_initialUpdateFlagsKnown) PackageBlock[kOptionsOffsetInBlock + kUpdateFlags] = g_initialUpdateFlags;
  std::memset(DecodedImage, 0, sizeof DecodedImage);
}

}  // namespace kalibrex
