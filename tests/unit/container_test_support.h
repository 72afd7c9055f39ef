// Helpers for the container tests: crafting -lh4- streams bit by bit, building containers, decoding with the
// decoder's output captured.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "package/container.h"
#include "package/drive_identity.h"
#include "package/package.h"

namespace kalibrex::testing_support {

// Most significant bit first, as the decoder reads.
class StreamWriter {
 public:
  StreamWriter& Put(int width, std::uint32_t value) {
    for (int bit = width - 1; bit >= 0; --bit) PutBit((value >> bit) & 1u);
    return *this;
  }
  StreamWriter& PutBits(const std::string& zerosAndOnes) {
    for (char c : zerosAndOnes) PutBit(c == '1');
    return *this;
  }
  // A code length as the auxiliary codes send it: 3 bits, or 7 followed by one 1 bit per length above 7 and a 0.
  StreamWriter& AuxLength(unsigned length) {
    if (length < 7) return Put(3, length);
    Put(3, 7);
    for (unsigned i = 7; i < length; ++i) PutBit(true);
    return PutBit(false);
  }
  // A block whose three codes each have a single symbol and cost no bits: `count` times `symbol`, every match
  // with distance class `distanceClass`.
  StreamWriter& SingleSymbolBlock(std::uint16_t count, unsigned symbol, unsigned distanceClass = 0) {
    Put(16, count);
    Put(5, 0).Put(5, 0);  // code-length code
    Put(9, 0).Put(9, symbol);
    return Put(4, 0).Put(4, distanceClass);
  }
  std::vector<std::uint8_t> Bytes() const {
    std::vector<std::uint8_t> out = bytes_;
    if (bitCount_ % 8 != 0) out.push_back(static_cast<std::uint8_t>(pending_ << (8 - bitCount_ % 8)));
    return out;
  }

 private:
  StreamWriter& PutBit(bool one) {
    pending_ = static_cast<std::uint8_t>((pending_ << 1) | (one ? 1 : 0));
    if (++bitCount_ % 8 == 0) {
      bytes_.push_back(pending_);
      pending_ = 0;
    }
    return *this;
  }
  std::vector<std::uint8_t> bytes_;
  std::uint8_t pending_ = 0;
  std::size_t bitCount_ = 0;
};

inline void PutBigEndian32(std::vector<std::uint8_t>& image, std::size_t at, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) image[at + i] = static_cast<std::uint8_t>(value >> (24 - 8 * i));
}

struct SegmentSpec {
  std::array<std::uint8_t, 3> identity{1, 2, 3};
  std::uint32_t decodedSize = 0;
  std::vector<std::uint8_t> data;
  // The compressed size written into the head; by default the data's length.
  std::int64_t compressedSizeField = -1;
};

// Appends a 48-byte head and the data of one segment at the end of `image`.
inline void AppendSegment(std::vector<std::uint8_t>& image, const SegmentSpec& segment, bool first) {
  const std::size_t start = image.size();
  image.resize(start + kSegmentHeadSize, 0);
  if (first) std::copy(ContainerSignature, ContainerSignature + kContainerSignatureLength, image.begin() + start);
  for (int i = 0; i < 3; ++i) {
    image[start + 14 + 2 * i] = segment.identity[i];
    image[start + 15 + 2 * i] = static_cast<std::uint8_t>(255 - segment.identity[i]);
  }
  PutBigEndian32(image, start + 20, segment.decodedSize);
  const auto compressed = segment.compressedSizeField >= 0 ? static_cast<std::uint32_t>(segment.compressedSizeField)
                                                           : static_cast<std::uint32_t>(segment.data.size());
  PutBigEndian32(image, start + 26, compressed);
  image.insert(image.end(), segment.data.begin(), segment.data.end());
}

inline std::vector<std::uint8_t> MakeContainer(const SegmentSpec& one, const SegmentSpec& two = {}) {
  std::vector<std::uint8_t> image;
  AppendSegment(image, one, true);
  AppendSegment(image, two, false);
  return image;
}

// Puts `image` into the package block and starts the container code afresh.
inline void LoadImage(const std::vector<std::uint8_t>& image) {
  LoadPackage(image.data(), std::min(image.size(), kImageSize));
  ResetContainerState();
}

inline void SetDriveIdentity(const std::array<std::uint8_t, 3>& identity) {
  std::copy(identity.begin(), identity.end(), DriveIdentity);
}

struct DecodeOutput {
  std::string out;  // standard output: the table and memory reports
  std::string err;  // standard error: one '.' per stored window
};

inline DecodeOutput DecodeCaptured() {
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  DecodeSegment();
  std::fflush(stdout);
  DecodeOutput result;
  result.out = ::testing::internal::GetCapturedStdout();
  result.err = ::testing::internal::GetCapturedStderr();
  return result;
}

inline std::string DecodedText(std::size_t size) {
  return std::string(reinterpret_cast<const char*>(DecodedImage), size);
}

}  // namespace kalibrex::testing_support
