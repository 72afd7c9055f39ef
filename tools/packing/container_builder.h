// The compressed two-segment container that can stand in a package's image.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace kalibrex::pack {

using Triplet = std::array<std::uint8_t, 6>;

struct ContainerSegment {
  std::vector<std::uint8_t> image;  // what the segment decodes to: 1 byte to 2 MB
  Triplet triplet{};                // value 1, complement 1, value 2, complement 2, value 3, complement 3
};

// What a built container holds, for reports.
struct ContainerLayout {
  std::uint32_t compressedSize[2] = {0, 0};
  std::uint32_t usedBytes = 0;  // heads and streams; the rest of the 2 MB is zero
};

// Compresses both segments and lays them out in a 2 MB image: head 1 (starting with the container signature),
// stream 1, head 2, stream 2, zeros. False with `problem` set when a segment is empty or above 2 MB, or when the
// whole does not fit 2 MB.
bool BuildContainer(const ContainerSegment& first, const ContainerSegment& second, std::vector<std::uint8_t>& image,
                    ContainerLayout& layout, std::string& problem);

// Makes `image` pass the decoded-image checksum by setting its big-endian word at 0x19FFFA. The image is first
// padded with zero bytes to the full 2 MB, so that the decoded segment defines every byte the checksum and the
// downloads read, whatever an earlier decode left behind. False (image unchanged) when it is above 2 MB.
bool SetImageCheckWord(std::vector<std::uint8_t>& image);

}  // namespace kalibrex::pack
