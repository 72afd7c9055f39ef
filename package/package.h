// The firmware package carried inside the program: layout, accessors, identity and checksum rules.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace kalibrex {

// Offsets inside the package block (the marker comes first).
inline constexpr std::size_t kMarkerSize = 6;
inline constexpr std::size_t kImageSize = 0x200000;
inline constexpr std::size_t kImageOffsetInBlock = 0x000006;
inline constexpr std::size_t kOptionsOffsetInBlock = 0x200006;
inline constexpr std::size_t kModelCodeOffsetInBlock = 0x20000A;
inline constexpr std::size_t kModelCodeSize = 8;
inline constexpr std::size_t kConfigOffsetInBlock = 0x200012;
inline constexpr std::size_t kConfigSize = 22;
inline constexpr std::size_t kPackageBlockSize = 0x200028;
// What a packaging tool overwrites: everything after the marker.
inline constexpr std::size_t kStampSize = kPackageBlockSize - kMarkerSize;

// Option byte indices for PackageOption.
inline constexpr int kPagePatch7 = 0;
inline constexpr int kUpdateFlags = 1;
inline constexpr int kPagePatch6 = 2;
inline constexpr int kPagePatch5 = 3;

// Identity and variant positions.
inline constexpr std::uint32_t kRawIdentityDelta = 0x3FA;
inline constexpr std::uint32_t kVariantByteUpperOffset = 0x1A0017;
inline constexpr std::uint32_t kVariantByteMainOffset = 0x196FEE;
inline constexpr std::uint32_t kContainerFirstTripletOffset = 14;

// The checksum covers the big-endian words at even offsets 0 .. 0x19FFFA.
inline constexpr std::uint32_t kChecksumEnd = 0x19FFFC;
inline constexpr std::uint32_t kImageCheckWordOffset = 0x19FFFA;

inline constexpr std::uint8_t kImageKindRaw = 1;
inline constexpr std::uint8_t kImageKindContainer = 3;

// "ZEB KVA107 QZ " (14 characters, the last a blank) and a terminating zero that takes no part in the test.
extern const char ContainerSignature[15];
inline constexpr std::size_t kContainerSignatureLength = 14;

// The package block itself, in initialised writable data so the executable file holds it whole.
extern unsigned char PackageBlock[kPackageBlockSize];

// 1 for a raw image, 3 once DetectImageKind has found ContainerSignature.
extern std::uint8_t ImageKind;

// The 2 MB buffer a decoded container segment lands in.
extern std::uint8_t DecodedImage[kImageSize];

struct PackageConfigValues {
  std::uint32_t DownloadStart = 0;
  std::uint32_t DownloadLength = 0;
  std::uint32_t ChunkSize = 0;
  std::uint32_t IdentityOffset = 0;
  std::uint32_t CommandTimeout = 0;
  bool SilentByDefault = false;
  bool WriteExitCodeFile = false;
};

const std::uint8_t* FirmwareImage();
std::uint8_t* PackageConfigBytes();

std::string PackageModelCode();
std::string PackageTargetVersion();
PackageConfigValues DecodePackageConfig();
std::uint8_t PackageOption(int index);
void SetUpdateFlags(std::uint8_t value);
// UpdateFlags as the package holds it, whatever the flows have made of the working value since.
std::uint8_t InitialUpdateFlags();
void DetectImageKind();
std::uint8_t ImageByte(std::uint32_t offset);
bool IsValidTriplet(const std::uint8_t* six);
void RawIdentityTriplet(std::uint8_t out[6]);
bool DecodedImageChecksumOk(const std::uint8_t* decoded);
// True when nothing was ever stamped after the marker: every byte of the block after it is zero, as the program
// is built.
bool PackageIsBlank();

// Big-endian helpers over any byte sequence.
inline std::uint16_t BigEndian16(const std::uint8_t* p) { return static_cast<std::uint16_t>((p[0] << 8) | p[1]); }
inline std::uint32_t BigEndian32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

// Replaces everything after the marker (tests, and the packaging tool when it reads a program), then brings
// ImageKind, UpdateFlags and DecodedImage back to their start values.
void LoadPackage(const std::uint8_t* stamp, std::size_t size);
// The same for a loader that reads the kStampSize bytes after the marker straight into the block: it fills
// PackageStampArea(), then calls PackageLoaded().
std::uint8_t* PackageStampArea();
void PackageLoaded();
void ResetPackageState();

}  // namespace kalibrex
