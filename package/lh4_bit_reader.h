// The -lh4- bit stream, most significant bit first: the compressed bytes of a segment, then zero bits without end.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kalibrex::lh4 {

// The format's reader keeps a 16-bit bit buffer and loads one byte at a time. Its bit buffer always holds the next
// 16 stream bits, so a wider buffer that holds the same bits at its top behaves identically and loads 8 bytes at
// once. `bits` holds `count` stream bits left-aligned; the bits below them are zero or already the stream's next
// bits (a wide load may reach into a byte it does not count yet).
struct BitReader {
  std::uint64_t bits = 0;
  unsigned count = 0;
  const std::uint8_t* next = nullptr;  // next byte of the segment that lies inside the image
  const std::uint8_t* end = nullptr;
  const std::uint8_t* begin = nullptr;  // where Start began: next - begin segment bytes have been loaded
  std::uint64_t zeroBytes = 0;          // zero bytes loaded past `end`
};

// After a refill at least 56 stream bits are present: a whole match (symbol code of up to 16 bits, distance code
// of up to 20, 11 extra bits) fits between two refills.
inline constexpr unsigned kBitsAfterRefill = 56;

// Written out whole, so that the compiler makes it one load and one byte swap; as a loop it stays eight loads.
inline std::uint64_t LoadBigEndian64(const std::uint8_t* p) {
  return (std::uint64_t{p[0]} << 56) | (std::uint64_t{p[1]} << 48) | (std::uint64_t{p[2]} << 40) |
         (std::uint64_t{p[3]} << 32) | (std::uint64_t{p[4]} << 24) | (std::uint64_t{p[5]} << 16) |
         (std::uint64_t{p[6]} << 8) | std::uint64_t{p[7]};
}

inline void Refill(BitReader& r) {
  if (r.count >= kBitsAfterRefill) return;
  if (r.end - r.next >= 8) {
    r.bits |= LoadBigEndian64(r.next) >> r.count;
    r.next += (63 - r.count) >> 3;
    r.count |= 56;
    return;
  }
  while (r.count < kBitsAfterRefill) {
    std::uint64_t byte = 0;
    if (r.next < r.end) {
      byte = *r.next++;
    } else {
      ++r.zeroBytes;
    }
    r.bits |= byte << (56 - r.count);
    r.count += 8;
  }
}

// The format's 16-bit bit buffer.
inline unsigned BitBuffer(const BitReader& r) { return static_cast<unsigned>(r.bits >> 48); }

// Removes n bits without refilling; n must not exceed `count`. The hot loop refills once per symbol.
inline void Skip(BitReader& r, unsigned n) {
  r.bits <<= n;
  r.count -= n;
}

// The top n bits (n <= 16), 0 for n = 0, without removing them.
inline unsigned PeekBits(const BitReader& r, unsigned n) {
  return n == 0 ? 0u : static_cast<unsigned>(r.bits >> (64 - n));
}

// Removes the top n bits and keeps the buffer full. n may exceed 16 (a code-length code's length of 20 removes 17).
inline void FillBits(BitReader& r, unsigned n) {
  Skip(r, n);
  Refill(r);
}

inline unsigned ReadBits(BitReader& r, unsigned n) {
  const unsigned value = PeekBits(r, n);
  FillBits(r, n);
  return value;
}

// Bytes at and after `end` read as zero; the stream also reads as zero once its compressed size is used up.
inline void Start(BitReader& r, const std::uint8_t* data, std::size_t available) {
  r.bits = 0;
  r.count = 0;
  r.next = data;
  r.end = data + available;
  r.begin = data;
  r.zeroBytes = 0;
  Refill(r);
}

// How many compressed bytes a byte-at-a-time reader would have taken by now: its 16-bit buffer plus everything
// removed from it, rounded up to whole bytes.
inline std::uint64_t BytesTaken(const BitReader& r) {
  const std::uint64_t loaded = static_cast<std::uint64_t>(r.next - r.begin) + r.zeroBytes;
  const std::uint64_t entered = loaded * 8 - r.count + 16;
  return (entered + 7) / 8;
}

}  // namespace kalibrex::lh4
