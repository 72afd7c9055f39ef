#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>

#include "package/container.h"
#include "package/container_state.h"
#include "package/lh4_decoder.h"
#include "package/package.h"

namespace kalibrex {
namespace {

inline constexpr std::uint32_t kWindowSize = 4096;
inline constexpr std::uint32_t kWindowMask = kWindowSize - 1;
inline constexpr std::uint32_t kWindowsInImage = kImageSize / kWindowSize;
inline constexpr unsigned kLastLiteral = 255;
inline constexpr unsigned kMatchLengthBias = 253;

bool g_windowShortage = false;

std::uint8_t* ObtainWindow() {
  if (g_windowShortage) return nullptr;
  // Cleared, so that a stream that refers to bytes before its first output byte decodes the same every time.
  return new (std::nothrow) std::uint8_t[kWindowSize]();
}

// The 4096-byte window and where its full windows go.
struct Output {
  std::uint8_t* window;
  std::uint32_t position = 0;
  std::uint32_t block = 0;

  // False once DecodedImage is full: a larger decoded size, or a last match past it, has nowhere to go, so the
  // decode ends there.
  bool Flush() {
    std::fputc('.', stderr);
    std::memcpy(DecodedImage + std::size_t{block} * kWindowSize, window, kWindowSize);
    ++block;
    position = 0;
    return block < kWindowsInImage;
  }

  bool Put(std::uint8_t byte) {
    window[position++] = byte;
    return position != kWindowSize || Flush();
  }

  // Copies a match whole. A source that overlaps the bytes being written repeats them, as a byte-by-byte copy
  // does; that is how a short distance makes a run.
  bool Copy(std::uint32_t distance, std::uint32_t length) {
    std::uint32_t source = (position - distance - 1) & kWindowMask;
    if (position + length < kWindowSize && source + length <= kWindowSize) {
      // A source behind the target by at least the length, or ahead of it, is not changed by the copy.
      if (source > position || position - source >= length) {
        std::memmove(window + position, window + source, length);
      } else {
        for (std::uint32_t k = 0; k < length; ++k) window[position + k] = window[source + k];
      }
      position += length;
      return true;
    }
    for (std::uint32_t k = 0; k < length; ++k) {
      if (!Put(window[source])) return false;
      source = (source + 1) & kWindowMask;
    }
    return true;
  }

  void FlushPartial() {
    if (position == 0 || block >= kWindowsInImage) return;
    std::memcpy(DecodedImage + std::size_t{block} * kWindowSize, window, position);
    std::fputc('.', stderr);
  }
};

bool g_lastDecodeComplete = false;

// Decodes until `size` bytes are produced, DecodedImage is full, or the stream turns out not to be decodable.
// True when all `size` bytes were produced.
bool DecodeInto(Output& out, lh4::DecoderState& decoder, std::uint32_t size) {
  // Local copies keep the reader in registers; StartBlock works on the shared one.
  lh4::BitReader reader = decoder.reader;
  std::uint16_t blockCount = decoder.BlockCount;
  const lh4::Tables& tables = decoder.tables;
  std::uint32_t produced = 0;
  while (produced < size) {
    if (blockCount == 0) {
      decoder.reader = reader;
      const bool usable = lh4::StartBlock(decoder);
      reader = decoder.reader;
      blockCount = decoder.BlockCount;
      if (!usable) break;
    }
    --blockCount;
    lh4::Refill(reader);
    const unsigned symbol = lh4::DecodeSymbol(reader, tables);
    if (symbol <= kLastLiteral) {
      const bool room = out.Put(static_cast<std::uint8_t>(symbol));
      ++produced;
      if (!room) break;
      continue;
    }
    const unsigned distance = symbol == lh4::kBadSymbol ? lh4::kBadSymbol : lh4::DecodeDistance(reader, tables);
    if (distance == lh4::kBadSymbol) {
      // The table that led nowhere must not be used by a later decode either.
      blockCount = 0;
      break;
    }
    const std::uint32_t length = symbol - kMatchLengthBias;
    produced += length;
    if (!out.Copy(distance, length)) break;
  }
  decoder.reader = reader;
  decoder.BlockCount = blockCount;
  return produced >= size;
}

}  // namespace

void SimulateWindowShortage(bool shortage) { g_windowShortage = shortage; }

bool LastDecodeComplete() { return g_lastDecodeComplete; }

void DecodeSegment() {
  g_lastDecodeComplete = false;
  // Each decode starts from an empty image: nothing an earlier decode left (another drive's segment) may stand
  // past this one's end and be sent with it.
  std::memset(DecodedImage, 0, sizeof DecodedImage);
  std::uint8_t* window = ObtainWindow();
  if (window == nullptr) {
    std::fputs("\nOut of memory.\n", stdout);
    return;
  }
  CurrentSegmentValues& segment = MutableCurrentSegment();
  lh4::DecoderState& decoder = lh4::Decoder();

  // Compressed bytes past the end of the image are not there; the reader takes them as zero, like the bytes
  // after the compressed size.
  const std::uint32_t start = std::min<std::uint32_t>(segment.ReadPosition, kImageSize);
  const std::uint32_t inImage = std::min<std::uint32_t>(segment.BytesLeft, kImageSize - start);
  lh4::Start(decoder.reader, FirmwareImage() + start, inImage);

  Output out{window};
  g_lastDecodeComplete = DecodeInto(out, decoder, segment.DecodedSize);
  out.FlushPartial();
  delete[] window;

  const auto taken =
      static_cast<std::uint32_t>(std::min<std::uint64_t>(lh4::BytesTaken(decoder.reader), segment.BytesLeft));
  segment.ReadPosition += taken;
  segment.BytesLeft -= taken;
}

}  // namespace kalibrex
