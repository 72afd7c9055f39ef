// The 2 MB of flash a simulated drive programs: downloaded bytes land at their drive offset so that a test can
// compare what was flashed with the package. Bytes never downloaded read 0xFF, like erased flash.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace kalibrex::sim_drive {

class FlashImage {
 public:
  static constexpr std::uint32_t kSize = 0x200000;

  FlashImage() : bytes_(kSize, 0xFF) {}

  // False, and nothing written, when the bytes would reach past the image.
  bool Write(std::uint32_t offset, std::span<const std::uint8_t> data);
  std::span<const std::uint8_t> Bytes() const { return bytes_; }

  // Writes the whole image to a file beside `path` and renames it over `path`, so that a reader never sees a
  // half-written image. False on any failure.
  bool SaveTo(const std::string& path) const;

 private:
  std::vector<std::uint8_t> bytes_;
};

}  // namespace kalibrex::sim_drive
