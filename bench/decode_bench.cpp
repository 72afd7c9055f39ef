// Decodes a 2 MB container segment through SelectSegment and DecodeSegment and prints the speed.
//   decode_bench [--repeat N] [--lzh FILE] [--tiny-lzh FILE] [--raw FILE]
// --lzh writes the same stream as a one-member archive (and --raw the bytes it decodes to) for other extractors;
// --tiny-lzh writes a one-byte archive, so that their start-up time can be measured apart.
// The decoder writes one '.' per 4 KB window to standard error: run it with 2>/dev/null.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "lzh_archive.h"
#include "mixed_image.h"
#include "package/container.h"
#include "package/drive_identity.h"
#include "package/package.h"
#include "tools/packing/lh4_encoder.h"

namespace {

using namespace kalibrex;

// The stream is opened and written in one expression, so the file is closed at the end of the
// statement.
void WriteFile(const std::string& path, const std::vector<std::uint8_t>& bytes) {
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// The container is a zeroed segment head, with the signature at its start, six identity bytes at
// offset 14 and two big-endian sizes, followed by the stream. For a decoded size of 0x00123456,
// bytes 20 to 23 become 00 12 34 56; the compressed size takes bytes 26 to 29.
std::vector<std::uint8_t> Container(const std::vector<std::uint8_t>& stream, std::uint32_t decodedSize) {
  std::vector<std::uint8_t> image(kSegmentHeadSize, 0);
  std::memcpy(image.data(), ContainerSignature, kContainerSignatureLength);
  const std::uint8_t identity[6] = {0x42, 0xBD, 0x10, 0xEF, 0x07, 0xF8};
  std::memcpy(image.data() + 14, identity, 6);
  const auto compressed = static_cast<std::uint32_t>(stream.size());
  for (int i = 0; i < 4; ++i) {
    image[20 + i] = static_cast<std::uint8_t>(decodedSize >> (24 - 8 * i));
    image[26 + i] = static_cast<std::uint8_t>(compressed >> (24 - 8 * i));
  }
  image.insert(image.end(), stream.begin(), stream.end());
  return image;
}

}  // namespace

int main(int argc, char** argv) {
  int repeat = 20;
  std::string lzhPath, tinyPath, rawPath;
  // Options are read in name-value pairs. An unknown name is skipped together with its value, and
  // a last name without a value is ignored.
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string option = argv[i];
    if (option == "--repeat")
      repeat = std::max(1, std::atoi(argv[i + 1]));
    else if (option == "--lzh")
      lzhPath = argv[i + 1];
    else if (option == "--tiny-lzh")
      tinyPath = argv[i + 1];
    else if (option == "--raw")
      rawPath = argv[i + 1];
  }

  const std::vector<std::uint8_t> original = bench::MakeMixedImage(kImageSize);
  const std::vector<std::uint8_t> stream = pack::EncodeLh4(original);
  // The head and the stream together must fit within kImageSize, or the program stops before
  // writing any file.
  if (stream.size() + kSegmentHeadSize > kImageSize) {
    std::fprintf(stderr, "stream of %zu bytes does not fit in the image\n", stream.size());
    return 1;
  }
  if (!lzhPath.empty())
    WriteFile(lzhPath, bench::MakeLzhArchive("image.bin", stream, original.data(), original.size()));
  if (!rawPath.empty()) WriteFile(rawPath, original);
  if (!tinyPath.empty()) {
    const std::uint8_t one = 'A';
    WriteFile(tinyPath,
              bench::MakeLzhArchive("one.bin", pack::EncodeLh4(std::span<const std::uint8_t>(&one, 1)), &one, 1));
  }

  const std::vector<std::uint8_t> image = Container(stream, static_cast<std::uint32_t>(original.size()));
  LoadPackage(image.data(), image.size());
  // Copied into DriveIdentity before the timed loop; a false return from SelectSegment in any
  // round marks the result incorrect.
  const std::uint8_t drive[3] = {0x42, 0x10, 0x07};
  std::copy(drive, drive + 3, DriveIdentity);

  double best = 1e9, total = 0;
  bool correct = true;
  for (int run = 0; run < repeat; ++run) {
    // Resetting the state and zeroing the output each round keeps bytes from an earlier round from
    // passing the comparison.
    ResetContainerState();
    std::memset(DecodedImage, 0, kImageSize);
    const auto start = std::chrono::steady_clock::now();
    if (!SelectSegment(1)) correct = false;
    DecodeSegment();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    best = std::min(best, seconds);
    total += seconds;
    // Once any round fails, correct stays false for the rest of the loop.
    correct = correct && std::memcmp(DecodedImage, original.data(), original.size()) == 0;
  }

  // Megabytes here are 10^6 bytes, and the speed comes from the best round, not the mean.
  const double megabytes = static_cast<double>(original.size()) / 1e6;
  std::printf("image: %zu bytes, stream: %zu bytes (%.1f%%)\n", original.size(), stream.size(),
              100.0 * static_cast<double>(stream.size()) / static_cast<double>(original.size()));
  std::printf("decode: best %.3f ms, mean %.3f ms over %d runs\n", best * 1e3, total / repeat * 1e3, repeat);
  std::printf("MB/s: %.1f\n", megabytes / best);
  if (!correct) {
    std::printf("decoded bytes differ from the image\n");
    return 1;
  }
  return 0;
}
