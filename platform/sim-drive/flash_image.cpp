/*
 * Keeps a fixed-size byte image of flash that downloads are written into at their offsets. It
 * saves the image to disk by writing a side file and renaming it over the target.
 */
#include "platform/sim-drive/flash_image.h"

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>

namespace kalibrex::sim_drive {

bool FlashImage::Write(std::uint32_t offset, std::span<const std::uint8_t> data) {
  // Checked as two comparisons so that offset plus size cannot wrap around. With kSize 0x200000
  // and offset 0x1FFFF0, 16 bytes fit exactly and 32 bytes fail.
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
  // std::filesystem::rename replaces an existing image on every system; std::rename does not on all of them.
  std::error_code renamed;
  if (written && closed) std::filesystem::rename(partial, path, renamed);
  if (!written || !closed || renamed) {
    std::remove(partial.c_str());
    return false;
  }
  return true;
}

}  // namespace kalibrex::sim_drive
