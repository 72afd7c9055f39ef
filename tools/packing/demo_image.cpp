/*
 * Generates a deterministic 2 MB demo firmware image. It starts from 0xFF (erased flash), writes a
 * vector table and a banner, and fills fixed regions with generated code, ramp tables, word
 * strings and noise. It then adds the identity block with kDemoTriplet and more code and tables
 * for the upper range. Each generated region has its own fixed seed, so its bytes repeat on every
 * run. The variant bytes are zeroed and the check word is set last, because the checksum covers
 * every byte written before it.
 */
#include "tools/packing/demo_image.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <string_view>

#include "package/package.h"

namespace kalibrex::pack {

namespace {

// splitmix64: fixed arithmetic, so the image does not depend on the standard library's generators.
class Noise {
 public:
  // The seed is the starting state; the same seed always yields the same sequence.
  explicit Noise(std::uint64_t seed) : state_(seed) {}
  std::uint64_t Next() {
    std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  // bound must not be 0. The callers pass bounds from 4 to 64.
  std::uint32_t Below(std::uint32_t bound) { return static_cast<std::uint32_t>(Next() % bound); }

 private:
  std::uint64_t state_;
};

// Writes big-endian values one after another. Positions past the image end are counted but not
// stored, so a run near the end never writes outside the vector.
class Writer {
 public:
  Writer(std::vector<std::uint8_t>& image, std::size_t at) : image_(image), at_(at) {}
  std::size_t At() const { return at_; }
  // Stores only the low 8 bits of b.
  void Byte(std::uint32_t b) {
    if (at_ < image_.size()) image_[at_] = static_cast<std::uint8_t>(b);
    ++at_;
  }
  void Word(std::uint32_t w) {
    Byte(w >> 8);
    Byte(w);
  }
  void Long(std::uint32_t l) {
    Word(l >> 16);
    Word(l);
  }
  void Text(std::string_view text) {
    for (char c : text) Byte(static_cast<std::uint8_t>(c));
  }

 private:
  std::vector<std::uint8_t>& image_;
  std::size_t at_;
};

// Instruction shapes of a made-up 16-bit controller: opcode bytes, then operand bytes from a narrow range, so
// that the code compresses about as well as real code does.
struct Shape {
  std::array<std::uint8_t, 2> opcode;
  int operands;
};
// Operand counts of 0, 1, 2 or 4 make each instruction 2 to 6 bytes long.
constexpr std::array<Shape, 12> kShapes = {{{{0x4E, 0x71}, 0},
                                            {{0x20, 0x3C}, 4},
                                            {{0x30, 0x28}, 2},
                                            {{0x61, 0x00}, 2},
                                            {{0x4A, 0x80}, 0},
                                            {{0x67, 0x00}, 2},
                                            {{0x22, 0x6E}, 2},
                                            {{0x10, 0x30}, 1},
                                            {{0xB0, 0x7C}, 2},
                                            {{0x66, 0x00}, 2},
                                            {{0x31, 0x40}, 2},
                                            {{0x4E, 0xB9}, 4}}};

// Writes routines that each open with two frame words and close with two words. A routine starts
// only while more than 32 bytes remain, and an instruction only while more than 16 remain. At most
// 6 + 4 bytes follow the last check, so writing ends before to.
void Code(std::vector<std::uint8_t>& image, std::size_t from, std::size_t to, std::uint64_t seed) {
  Noise noise(seed);
  Writer w(image, from);
  while (w.At() + 32 < to) {
    w.Word(0x4E56);  // a routine opens and closes with the same frame instructions
    // Gives 0xFFF0, 0xFFEC, 0xFFE8 or 0xFFE4.
    w.Word(0xFFF0 - 4 * noise.Below(4));
    // Each routine holds 6 to 35 instructions.
    const std::uint32_t length = 6 + noise.Below(30);
    for (std::uint32_t i = 0; i < length && w.At() + 16 < to; ++i) {
      const Shape& s = kShapes[noise.Below(kShapes.size())];
      w.Byte(s.opcode[0]);
      w.Byte(s.opcode[1]);
      // The first operand byte of a multi-byte operand is 0-3 and every other byte is 0-63.
      for (int k = 0; k < s.operands; ++k) w.Byte(k == 0 && s.operands > 1 ? noise.Below(4) : noise.Below(64));
    }
    w.Word(0x4E5E);
    w.Word(0x4E75);
  }
}

// Word step maps to row step/256 and column step%256. Step 257 gives row 1, column 1 and the value
// 0x0101 + 1 * (3 + 1) = 0x0105. Writing stops when fewer than 2 bytes remain.
void Tables(std::vector<std::uint8_t>& image, std::size_t from, std::size_t to) {
  Writer w(image, from);
  std::uint32_t step = 0;
  while (w.At() + 2 <= to) {
    const std::uint32_t row = step / 256;
    const std::uint32_t col = step % 256;
    w.Word((row * 0x0101 + col * (3 + row % 5)) & 0xFFFF);  // smooth ramps, one per row
    ++step;
  }
}

// Writes NUL-terminated runs of 2 to 6 words. The longest run is 6 * 6 + 1 = 37 bytes, below the
// 64-byte margin, so it stays before to.
void Strings(std::vector<std::uint8_t>& image, std::size_t from, std::size_t to, std::uint64_t seed) {
  constexpr std::array<std::string_view, 16> kWords = {"TRACK ", "FOCUS ", "SLED ",  "LASER ", "POWER ", "CALIB ",
                                                       "SPEED ", "ERROR ", "READ ",  "WRITE ", "DISC ",  "TRAY ",
                                                       "SERVO ", "TABLE ", "RETRY ", "OK "};
  Noise noise(seed);
  Writer w(image, from);
  while (w.At() + 64 < to) {
    const std::uint32_t words = 2 + noise.Below(5);
    for (std::uint32_t i = 0; i < words; ++i) w.Text(kWords[noise.Below(kWords.size())]);
    w.Byte(0);
  }
}

// from and to must lie within the image, with from <= to.
void Fill(std::vector<std::uint8_t>& image, std::size_t from, std::size_t to, std::uint8_t value) {
  std::fill(image.begin() + static_cast<std::ptrdiff_t>(from), image.begin() + static_cast<std::ptrdiff_t>(to), value);
}

// Keeps the low byte of each generator value.
void NoiseArea(std::vector<std::uint8_t>& image, std::size_t from, std::size_t to, std::uint64_t seed) {
  Noise noise(seed);
  for (std::size_t i = from; i < to; ++i) image[i] = static_cast<std::uint8_t>(noise.Next());
}

}  // namespace

std::vector<std::uint8_t> MakeDemoImage() {
  // Bytes that no region writes keep the 0xFF of erased flash.
  std::vector<std::uint8_t> image(kImageSize, 0xFF);

  Writer vectors(image, 0);
  // 64 long words fill 0x000-0x0FF, each pointing 0x40 bytes past the one before from 0x400; the
  // banner follows at 0x100.
  for (std::uint32_t i = 0; i < 64; ++i) vectors.Long(0x00000400 + 0x40 * i);
  Writer banner(image, 0x100);
  banner.Text("ZEB OPTICAL DRIVE FIRMWARE / KALIBREX DEMO IMAGE / REVISION D205");

  Code(image, 0x000400, 0x100000, 1);
  Tables(image, 0x100000, 0x140000);
  Strings(image, 0x140000, 0x180000, 2);
  NoiseArea(image, 0x180000, 0x190000, 3);

  // The 0x400-byte identity block starts at zero and sits between the noise area (which ends at
  // 0x190000) and the code that follows at 0x190400.
  Fill(image, kDemoIdentityOffset, kDemoIdentityOffset + 0x400, 0x00);
  Writer identity(image, kDemoIdentityOffset);
  identity.Text("IDENTITY BLOCK");
  // Placed at kRawIdentityDelta past the block start, the position ShowRawIdentity reads from the
  // identity offset.
  std::copy(kDemoTriplet.begin(), kDemoTriplet.end(), image.begin() + kDemoIdentityOffset + kRawIdentityDelta);

  Code(image, 0x190400, 0x1A0000, 4);
  Tables(image, 0x1A0000, 0x1A4000);  // the rest of the upper range stays erased

  // Set after the regions are generated because the generated data covers both offsets.
  image[kVariantByteUpperOffset] = 0;
  image[kVariantByteMainOffset] = 0;
  // The image is exactly kImageSize here, so the call cannot return false.
  SetImageCheckWord(image);
  return image;
}

}  // namespace kalibrex::pack
