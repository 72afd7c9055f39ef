/*
 * Works out, for flow families 1 to 5, which image ranges a download flow reads and which it
 * sends, from the package's DownloadStart, DownloadLength, ChunkSize and its flags. RangesRead
 * lists every range a family may touch; RangesSent picks the ranges sent, in order, and cuts each
 * chunked one to whole chunks, keeping the cut-off remainder in unsent. HoldsOnlyZeros and the
 * text helpers serve the check that reports these ranges.
 */
#include "package/download_ranges.h"

#include <cstdio>
#include <cstring>

namespace kalibrex {

namespace {

// A zero chunk size gives 0, so no chunked range is sent. With length 0x41000 and chunk 0x8000:
// 0x41000 / 0x8000 = 8, and 8 * 0x8000 = 0x40000.
std::uint64_t WholeChunks(std::uint64_t length, std::uint64_t chunk) { return chunk == 0 ? 0 : length / chunk * chunk; }

// A range sent in whole chunks: what follows the last whole chunk is left out.
ImageRange Chunked(const char* name, std::uint64_t start, std::uint64_t length, std::uint64_t chunk) {
  const std::uint64_t sent = WholeChunks(length, chunk);
  // The remainder goes to unsent; in the example above, 0x1000.
  return {name, start, sent, length - sent};
}

// Bit 0x01 or bit 0x04 asks for the upper range. The forced values 0x0C and 0x04 both have bit
// 0x04, so a single-range package always sends the upper range.
bool UpperRangeWanted(std::uint8_t flags) { return (flags & 0x05) != 0; }

// Families 2 and 3: a package of exactly the upper range's length holds that range alone, sent with flags 0x0C.
std::vector<ImageRange> UpperAndMain(std::uint64_t upperStart, std::uint64_t upperLength, std::uint64_t mainLength,
                                     std::uint64_t singleRangeLength, const PackageConfigValues& c,
                                     std::uint8_t flags) {
  // Only an exact length match counts as single. The forced flags then send the upper range and
  // drop the main range.
  const bool single = c.DownloadLength == singleRangeLength;
  if (single) flags = 0x0C;
  std::vector<ImageRange> ranges;
  if (UpperRangeWanted(flags)) ranges.push_back(Chunked("upper range", upperStart, upperLength, c.ChunkSize));
  if (!single) ranges.push_back({"main range", c.DownloadStart, mainLength});
  return ranges;
}

std::vector<ImageRange> Family4Ranges(const PackageConfigValues& c, std::uint8_t flags) {
  std::vector<ImageRange> ranges;
  std::uint32_t length = c.DownloadLength;
  // The pre-range goes first. Working length 0 can never equal 0x50000, so after a pre-range the
  // main range is always sent as well.
  if (flags & 0x20) {
    ranges.push_back({"pre-range", c.DownloadStart, 0x187000});
    flags &= 0xDF;
    length = 0;  // the pre-range's download counts the working length down to 0
  }
  // With no pre-range, a length of exactly 0x50000 sends only the upper range.
  const bool single = length == 0x50000;
  if (single) flags = 0x04;
  if (UpperRangeWanted(flags)) ranges.push_back(Chunked("upper range", 0x1A0000, 0x60000, c.ChunkSize));
  if (!single) ranges.push_back({"main range", c.DownloadStart, 0x197000});
  return ranges;
}

}  // namespace

std::vector<ImageRange> RangesRead(int family, const PackageConfigValues& c) {
  const std::uint64_t start = c.DownloadStart;
  const std::uint64_t chunk = c.ChunkSize;
  switch (family) {
    // The read ranges carry no unsent count. An unknown family reads nothing, and the same holds
    // for RangesSent.
    case 1: return {{"download range", start, WholeChunks(c.DownloadLength, chunk)}};
    case 2: return {{"upper range", 0x1A0000, WholeChunks(0x40000, chunk)}, {"main range", start, 0x1A0000}};
    case 3: return {{"upper range", 0x170000, WholeChunks(0x80000, chunk)}, {"main range", start, 0x170000}};
    case 4:
      return {{"pre-range", start, 0x187000},
              {"upper range", 0x1A0000, WholeChunks(0x60000, chunk)},
              {"main range", start, 0x197000}};
    // Listed for every model, because any drive of the run may need it, even though only MRT-301
    // with flag 0x02 sends it.
    case 5: return {{"boot chunk", 0, chunk}, {"download range", start, WholeChunks(c.DownloadLength, chunk)}};
    default: return {};
  }
}

std::vector<ImageRange> RangesSent(int family, const std::string& modelCode, const PackageConfigValues& c,
                                   std::uint8_t flags) {
  switch (family) {
    case 1: return {Chunked("download range", c.DownloadStart, c.DownloadLength, c.ChunkSize)};
    case 2: return UpperAndMain(0x1A0000, 0x40000, 0x1A0000, 0x40000, c, flags);
    case 3: return UpperAndMain(0x170000, 0x80000, 0x170000, 0x80000, c, flags);
    case 4: return Family4Ranges(c, flags);
    case 5: {
      std::vector<ImageRange> ranges;
      if (modelCode == "MRT-301" && (flags & 0x02)) ranges.push_back({"boot chunk", 0, c.ChunkSize});
      ranges.push_back(Chunked("download range", c.DownloadStart, c.DownloadLength, c.ChunkSize));
      return ranges;
    }
    default: return {};
  }
}

bool HoldsOnlyZeros(const std::uint8_t* image, const ImageRange& range) {
  if (range.length == 0) return true;
  // The first byte is zero and every byte equals the one before it: one memcmp, which runs far faster than a loop
  // over the megabytes of an empty range.
  const std::uint8_t* first = image + range.start;
  // memcmp of each byte against the one after it proves all bytes are equal, and the first byte
  // being zero makes them all zero. A length of 1 compares 0 bytes, so only the first byte
  // decides.
  return first[0] == 0 && std::memcmp(first, first + 1, range.length - 1) == 0;
}

namespace {

std::string StartAndLength(std::uint64_t start, std::uint64_t length) {
  // Two 64-bit hex values take at most 39 characters with their prefixes and " + ", so 48 leaves
  // room.
  char text[48];
  std::snprintf(text, sizeof text, "0x%llX + 0x%llX", static_cast<unsigned long long>(start),
                static_cast<unsigned long long>(length));
  return text;
}

}  // namespace

std::string RangeText(const ImageRange& range) { return StartAndLength(range.start, range.length); }

// 0x1A0000 + 0x3F000 with 0x1000 unsent prints as 0x1A0000 + 0x40000.
std::string NamedRangeText(const ImageRange& range) { return StartAndLength(range.start, range.length + range.unsent); }

}  // namespace kalibrex
