/*
 * Keeps a fixed-size byte image that Write patches within bounds and SaveTo writes whole through a
 * temporary file.
 */
#include "platform/aspi-sim/flash_image.h"

#include <cstdio>
#include <cstring>

namespace kalibrex::aspi_sim {

bool FlashImage::Write(std::uint32_t offset, std::span<const std::uint8_t> data) {
  // Subtracts only once offset is at most kSize, so no sum can wrap; an empty write at kSize is
  // accepted.
  if (offset > kSize || data.size() > kSize - offset) return false;
  if (!data.empty()) std::memcpy(bytes_.data() + offset, data.data(), data.size());
  return true;
}

bool FlashImage::SaveTo(const std::string& path) const {
  const std::string partial = path + ".partial";
  std::FILE* file = std::fopen(partial.c_str(), "wb");
  if (!file) return false;
  const bool written = std::fwrite(bytes_.data(), 1, bytes_.size(), file) == bytes_.size();
  const bool closed = std::fclose(file) == 0;
  // The path receives only a fully written, closed file; on any failure the partial file is
  // removed.
  if (!written || !closed || std::rename(partial.c_str(), path.c_str()) != 0) {
    std::remove(partial.c_str());
    return false;
  }
  return true;
}

}  // namespace kalibrex::aspi_sim
