#include "package/package_sanity.h"

#include <cstdio>
#include <cstring>
#include <vector>

#include "package/container.h"
#include "package/download_ranges.h"
#include "package/model_family.h"
#include "package/package.h"

namespace kalibrex {

namespace {

std::string Hex(std::uint64_t value) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%llX", static_cast<unsigned long long>(value));
  return text;
}

bool IsContainer() { return std::memcmp(FirmwareImage(), ContainerSignature, kContainerSignatureLength) == 0; }

std::uint32_t ImageValue32(std::uint64_t at) { return BigEndian32(FirmwareImage() + at); }

struct SegmentExtent {
  std::uint64_t head = 0;
  std::uint32_t decodedSize = 0;
  std::uint32_t compressedSize = 0;
};

// Both segments' heads and compressed bytes must lie inside the image: past its end they would read as zeros,
// and a head of zeros can match a drive. Fills `segments` as far as the layout holds.
bool ContainerFits(SegmentExtent (&segments)[2], std::string& problem) {
  std::uint64_t head = 0;
  for (int n = 0; n < 2; ++n) {
    const std::string name = "segment " + std::to_string(n + 1);
    if (head + kSegmentHeadSize > kImageSize) {
      problem = name + "'s head at " + Hex(head) + " lies past the end of the image";
      return false;
    }
    SegmentExtent& s = segments[n];
    s.head = head;
    s.decodedSize = ImageValue32(head + 20);
    s.compressedSize = ImageValue32(head + 26);
    const std::uint64_t data = head + kSegmentHeadSize;
    if (data + s.compressedSize > kImageSize) {
      problem =
          name + "'s compressed data " + Hex(data) + " + " + Hex(s.compressedSize) + " runs past the end of the image";
      return false;
    }
    if (s.decodedSize > kImageSize) {
      problem = name + " decodes to " + Hex(s.decodedSize) + " bytes, more than the 2 MB decoded image holds";
      return false;
    }
    // As the selection finds segment 2: behind segment 1's head and compressed data.
    head = std::uint64_t{s.compressedSize} + kSegmentHeadSize;
  }
  return true;
}

PackageFault Refuse(PackageFault fault, std::string& problem, std::string text) {
  problem = std::move(text);
  return fault;
}

}  // namespace

PackageFault CheckPackage(std::string& problem) {
  problem.clear();
  const PackageConfigValues c = DecodePackageConfig();
  const std::string model = PackageModelCode();
  const int family = ModelFamilyOf(model);
  // Every download divides by the chunk size, and a chunk must fit the 64 KB transfer buffer (the 16-bit field
  // already keeps it at 65535 or below).
  if (c.ChunkSize == 0) return Refuse(PackageFault::Unusable, problem, "the chunk size is 0");
  const bool container = IsContainer();
  if (!container && std::uint64_t{c.IdentityOffset} + kRawIdentityDelta + 6 > kImageSize) {
    return Refuse(PackageFault::Unusable, problem,
                  "the identity bytes at " + Hex(std::uint64_t{c.IdentityOffset} + kRawIdentityDelta) +
                      " lie past the end of the image");
  }
  SegmentExtent segments[2];
  if (container && !ContainerFits(segments, problem)) return PackageFault::Unusable;
  for (const ImageRange& range : RangesRead(family, c)) {
    if (range.start + range.length > kImageSize) {
      return Refuse(PackageFault::Unusable, problem,
                    std::string("the ") + range.name + " " + RangeText(range) + " runs past the end of the image");
    }
  }

  const std::vector<ImageRange> sent = RangesSent(family, model, c, InitialUpdateFlags());
  for (const ImageRange& range : sent) {
    if (range.length == 0) {
      return Refuse(PackageFault::Unusable, problem,
                    std::string("the ") + range.name + " " + RangeText(range) + " is shorter than one chunk (" +
                        Hex(c.ChunkSize) +
                        " bytes): the drive would be told to program its flash without having been sent anything");
    }
    // The flow sends such a range in whole chunks only, then commits: the drive would program a flash whose
    // last bytes it was never sent.
    if (range.unsent != 0) {
      return Refuse(PackageFault::Unusable, problem,
                    std::string("the ") + range.name + " " + NamedRangeText(range) +
                        " is not a whole number of chunks (" + Hex(c.ChunkSize) + " bytes): its last " +
                        Hex(range.unsent) + " bytes would never be sent");
    }
  }
  if (container && FamilySendsDecodedImage(family)) {
    // Only the decode tells what a segment holds (the update run checks it), but its head already says how far
    // it reaches: a range, or the part of one, past its decoded size would be sent as zeros.
    for (int n = 0; n < 2; ++n) {
      for (const ImageRange& range : sent) {
        const std::uint32_t size = segments[n].decodedSize;
        if (size >= range.start + range.length) continue;
        const std::string segment = "segment " + std::to_string(n + 1) + " decodes to " + Hex(size) + " bytes";
        return Refuse(PackageFault::OnlyZeros, problem,
                      size <= range.start
                          ? segment + ", none of them in the " + range.name + " " + RangeText(range) +
                                ", which would hold nothing but zeros"
                          : segment + ", which end inside the " + range.name + " " + RangeText(range) + ": its last " +
                                Hex(range.start + range.length - size) + " bytes would be sent as zeros");
      }
    }
    return PackageFault::None;
  }
  for (const ImageRange& range : sent) {
    if (HoldsOnlyZeros(FirmwareImage(), range)) {
      return Refuse(PackageFault::OnlyZeros, problem,
                    std::string("the ") + range.name + " " + RangeText(range) + " holds nothing but zeros");
    }
  }
  return PackageFault::None;
}

bool CheckPackageSanity(std::string& problem) { return CheckPackage(problem) == PackageFault::None; }

bool SentRangesHoldData(const std::uint8_t* source, std::string& problem) {
  const std::string model = PackageModelCode();
  for (const ImageRange& range : RangesSent(ModelFamilyOf(model), model, DecodePackageConfig(), InitialUpdateFlags())) {
    if (range.start + range.length > kImageSize) {
      problem = std::string("the ") + range.name + " " + RangeText(range) + " runs past the end of the image";
      return false;
    }
    if (HoldsOnlyZeros(source, range)) {
      problem = std::string("the ") + range.name + " " + RangeText(range) + " holds nothing but zeros";
      return false;
    }
  }
  return true;
}

}  // namespace kalibrex
