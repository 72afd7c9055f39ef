#include "package/package_sanity.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "package/model_family.h"
#include "package/package.h"

namespace kalibrex {

namespace {

struct Range {
  const char* name;
  std::uint64_t start;
  std::uint64_t length;
};

std::string Hex(std::uint64_t value) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%llX", static_cast<unsigned long long>(value));
  return text;
}

std::uint64_t WholeChunks(std::uint64_t length, std::uint64_t chunk) { return length / chunk * chunk; }

// The image ranges each family's flow reads, with the package's values.
std::vector<Range> FamilyRanges(int family, const PackageConfigValues& c) {
  const std::uint64_t start = c.DownloadStart;
  const std::uint64_t chunk = c.ChunkSize;
  switch (family) {
    case 1: return {{"download range", start, WholeChunks(c.DownloadLength, chunk)}};
    case 2: return {{"upper range", 0x1A0000, WholeChunks(0x40000, chunk)}, {"main range", start, 0x1A0000}};
    case 3: return {{"upper range", 0x170000, WholeChunks(0x80000, chunk)}, {"main range", start, 0x170000}};
    case 4:
      return {{"pre-range", start, 0x187000},
              {"upper range", 0x1A0000, WholeChunks(0x60000, chunk)},
              {"main range", start, 0x197000}};
    case 5: return {{"boot chunk", 0, chunk}, {"download range", start, WholeChunks(c.DownloadLength, chunk)}};
    default: return {};
  }
}

bool IsContainer() { return std::memcmp(FirmwareImage(), ContainerSignature, kContainerSignatureLength) == 0; }

}  // namespace

bool CheckPackageSanity(std::string& problem) {
  const PackageConfigValues c = DecodePackageConfig();
  // Every download divides by the chunk size, and a chunk must fit the 64 KB transfer buffer (the 16-bit field
  // already keeps it at 65535 or below).
  if (c.ChunkSize == 0) {
    problem = "the chunk size is 0";
    return false;
  }
  if (!IsContainer() && std::uint64_t{c.IdentityOffset} + kRawIdentityDelta + 6 > kImageSize) {
    problem = "the identity bytes at " + Hex(std::uint64_t{c.IdentityOffset} + kRawIdentityDelta) +
              " lie past the end of the image";
    return false;
  }
  for (const Range& range : FamilyRanges(ModelFamilyOf(PackageModelCode()), c)) {
    if (range.start + range.length > kImageSize) {
      problem = std::string("the ") + range.name + " " + Hex(range.start) + " + " + Hex(range.length) +
                " runs past the end of the image";
      return false;
    }
  }
  return true;
}

}  // namespace kalibrex
