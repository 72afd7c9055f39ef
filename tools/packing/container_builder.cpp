/*
 * Builds the compressed two-segment container image and sets the decoded-image check word.
 * BuildContainer checks both segment sizes, encodes each with EncodeLh4, and checks that the heads
 * and streams fit the image before it writes anything. It then lays out head 1, stream 1, head 2,
 * stream 2 and leaves the rest zero. SetImageCheckWord stands apart from the builder and works on
 * any image of at most kImageSize.
 */
#include "tools/packing/container_builder.h"

#include <algorithm>
#include <cstring>

#include "package/container.h"
#include "package/package.h"
#include "tools/packing/lh4_encoder.h"

namespace kalibrex::pack {

namespace {

// Most significant byte first: 0x001A0000 becomes 00 1A 00 00.
void PutBigEndian32(std::uint8_t* at, std::uint32_t value) {
  at[0] = static_cast<std::uint8_t>(value >> 24);
  at[1] = static_cast<std::uint8_t>(value >> 16);
  at[2] = static_cast<std::uint8_t>(value >> 8);
  at[3] = static_cast<std::uint8_t>(value);
}

// Head layout: 0-13 signature, 14-19 triplet, 20-23 decoded size, 26-29 compressed size, the rest zero. The
// second head carries the signature too although the program does not read it there, so either head
// identifies the container to a reader.
void WriteHead(std::uint8_t* head, const Triplet& triplet, std::uint32_t decodedSize, std::uint32_t compressedSize) {
  // Zeroing first keeps bytes 24-25 and everything after byte 29 at zero.
  std::memset(head, 0, kSegmentHeadSize);
  std::memcpy(head, ContainerSignature, kContainerSignatureLength);
  std::copy(triplet.begin(), triplet.end(), head + 14);
  PutBigEndian32(head + 20, decodedSize);
  PutBigEndian32(head + 26, compressedSize);
}

// Accepts from 1 to kImageSize bytes; number is used only in the message.
bool CheckSegmentSize(const ContainerSegment& segment, int number, std::string& problem) {
  if (segment.image.empty()) {
    problem = "segment " + std::to_string(number) + " image is empty";
    return false;
  }
  if (segment.image.size() > kImageSize) {
    problem = "segment " + std::to_string(number) + " image has " + std::to_string(segment.image.size()) +
              " bytes; a decoded segment holds at most " + std::to_string(kImageSize);
    return false;
  }
  return true;
}

}  // namespace

bool BuildContainer(const ContainerSegment& first, const ContainerSegment& second, std::vector<std::uint8_t>& image,
                    ContainerLayout& layout, std::string& problem) {
  // Segment 2 is checked only when segment 1 passes, so problem names the first segment that
  // fails.
  if (!CheckSegmentSize(first, 1, problem) || !CheckSegmentSize(second, 2, problem)) return false;
  // Both are encoded before the fit check because the compressed sizes are unknown until then.
  const std::vector<std::uint8_t> streams[2] = {EncodeLh4(first.image), EncodeLh4(second.image)};
  const std::size_t used = 2 * kSegmentHeadSize + streams[0].size() + streams[1].size();
  if (used > kImageSize) {
    problem = "the container needs " + std::to_string(used) + " bytes (compressed segments of " +
              std::to_string(streams[0].size()) + " and " + std::to_string(streams[1].size()) +
              " bytes) but the image holds " + std::to_string(kImageSize);
    return false;
  }

  // assign replaces whatever the caller's vector held with kImageSize zeros.
  image.assign(kImageSize, 0);
  std::size_t at = 0;
  const ContainerSegment* segments[2] = {&first, &second};
  for (int k = 0; k < 2; ++k) {
    const auto compressed = static_cast<std::uint32_t>(streams[k].size());
    // The head records the uncompressed size of the segment image as the decoded size.
    WriteHead(image.data() + at, segments[k]->triplet, static_cast<std::uint32_t>(segments[k]->image.size()),
              compressed);
    at += kSegmentHeadSize;
    std::copy(streams[k].begin(), streams[k].end(), image.begin() + static_cast<std::ptrdiff_t>(at));
    at += streams[k].size();
    layout.compressedSize[k] = compressed;
  }
  layout.usedBytes = static_cast<std::uint32_t>(at);
  return true;
}

// Sums the big-endian 16-bit words before the check-word offset and stores 0x10000 minus the low
// 16 bits, so the words including the check word sum to 0 modulo 0x10000. For a low sum of 0x1234
// the word is 0xEDCC, and 0x1234 + 0xEDCC = 0x10000; a low sum of 0 gives 0x10000, which truncates
// to a word of 0.
bool SetImageCheckWord(std::vector<std::uint8_t>& image) {
  if (image.size() > kImageSize) return false;
  image.resize(kImageSize, 0);
  std::uint32_t sum = 0;
  // Overflow of the 32-bit sum does no harm, because only its low 16 bits are used.
  for (std::uint32_t k = 0; k < kImageCheckWordOffset; k += 2) sum += BigEndian16(image.data() + k);
  const auto word = static_cast<std::uint16_t>(0x10000u - (sum & 0xFFFFu));
  image[kImageCheckWordOffset] = static_cast<std::uint8_t>(word >> 8);
  image[kImageCheckWordOffset + 1] = static_cast<std::uint8_t>(word);
  return true;
}

}  // namespace kalibrex::pack
