// The parts of the image the download flows read and send, worked out from the package's own values.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "package/package.h"

namespace kalibrex {

struct ImageRange {
  const char* name;  // "download range", "upper range"... as the package check names it to the user
  std::uint64_t start;
  std::uint64_t length;  // what the flow reads and sends
  // Bytes the package or the flow names as part of the range that whole chunks leave out: a range sent in whole
  // chunks drops what is left after the last one.
  std::uint64_t unsent = 0;
};

// Every range the flow of `family` (1 to 5) may read, for any flag bits and any drive of a run.
std::vector<ImageRange> RangesRead(int family, const PackageConfigValues& config);

// The ranges the flow of `family` sends, in order, to the first drive of a run that starts from the package's
// values (`flags`: the package's UpdateFlags). Later drives of the same run get the same ranges or fewer. Each
// range is followed by a commit, so an empty one would commit what was never downloaded.
std::vector<ImageRange> RangesSent(int family, const std::string& modelCode, const PackageConfigValues& config,
                                   std::uint8_t flags);

// True when the range (which must lie inside the image) holds no byte other than zero.
bool HoldsOnlyZeros(const std::uint8_t* image, const ImageRange& range);

// "0x1A0000 + 0x40000": the bytes sent.
std::string RangeText(const ImageRange& range);

// The same with the bytes left unsent counted in: the range as the package or the flow names it.
std::string NamedRangeText(const ImageRange& range);

}  // namespace kalibrex
