// Most-significant-bit-first bit output, as the -lh4- reader consumes it.
#pragma once

#include <cstdint>
#include <vector>

namespace kalibrex::pack {

class BitWriter {
 public:
  // Appends the low `count` bits of `value` (count <= 32), highest first.
  void Put(int count, std::uint32_t value) {
    if (count <= 0) return;
    const std::uint64_t mask = (std::uint64_t{1} << count) - 1;
    pending_ = (pending_ << count) | (value & mask);
    pendingBits_ += count;
    while (pendingBits_ >= 8) {
      pendingBits_ -= 8;
      bytes_.push_back(static_cast<std::uint8_t>(pending_ >> pendingBits_));
    }
    pending_ &= (std::uint64_t{1} << pendingBits_) - 1;
  }

  std::uint64_t BitCount() const { return 8 * std::uint64_t{bytes_.size()} + static_cast<unsigned>(pendingBits_); }

  // Pads the last byte with zero bits; the reader sees zeros past the end anyway.
  std::vector<std::uint8_t> Finish() {
    if (pendingBits_ > 0) Put(8 - pendingBits_, 0);
    return std::move(bytes_);
  }

 private:
  std::vector<std::uint8_t> bytes_;
  std::uint64_t pending_ = 0;
  int pendingBits_ = 0;
};

// Counts what a BitWriter would write, for sizing without output.
class BitCounter {
 public:
  void Put(int count, std::uint32_t) { bits_ += static_cast<unsigned>(count > 0 ? count : 0); }
  std::uint64_t BitCount() const { return bits_; }

 private:
  std::uint64_t bits_ = 0;
};

}  // namespace kalibrex::pack
