// Assembling a package (image, option bytes, model code, configuration record) and stamping it into a program.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace kalibrex::pack {

struct PackageValues {
  std::string modelCode;             // at most 7 characters
  std::string targetVersion;         // exactly 4 characters
  std::uint64_t downloadStart = 0;   // 16-bit field
  std::uint64_t downloadLength = 0;  // 32-bit field
  std::uint64_t chunkSize = 0;       // 16-bit field, 1 to 65535
  std::uint64_t identityOffset = 0;  // 32-bit field
  std::uint64_t commandTimeout = 0;  // 16-bit field, seconds
  bool silentByDefault = false;
  bool writeExitCodeFile = false;
  std::uint8_t pagePatch7 = 0;
  std::uint8_t updateFlags = 0;
  std::uint8_t pagePatch6 = 0;
  std::uint8_t pagePatch5 = 0;
  bool allowUnknownModel = false;
  bool anyIdentity = false;  // an invalid identity triplet is meant (it targets every drive of the family)
};

// The checks on the values alone: field widths, model code, version text. False with `problem` set.
bool CheckPackageValues(const PackageValues& values, std::string& problem);

// Builds the bytes that follow the marker: the 2 MB image, then options, model code and record. Refuses values
// that do not fit their fields, a model code no family knows (unless allowed), and any package the program's own
// sanity check would refuse at start. `image` must be exactly 2 MB.
bool BuildStamp(const std::vector<std::uint8_t>& image, const PackageValues& values, std::vector<std::uint8_t>& stamp,
                std::string& problem);

// Offset of the package marker in a program file; false with `problem` unless it occurs exactly once with the
// whole block after it.
bool FindPackageMarker(std::span<const std::uint8_t> program, std::size_t& offset, std::string& problem);

// The occurrences of the marker in `bytes`; `first` gets the offset of the first one.
std::size_t CountPackageMarkers(std::span<const std::uint8_t> bytes, std::size_t& first);
// The verdict of FindPackageMarker on a program of `size` bytes that holds the marker `count` times, first at
// `offset`.
bool CheckPackageMarker(std::size_t count, std::uint64_t size, std::size_t offset, std::string& problem);

// The program with everything after its marker replaced by `stamp`.
bool StampProgram(const std::vector<std::uint8_t>& program, const std::vector<std::uint8_t>& stamp,
                  std::vector<std::uint8_t>& stamped, std::string& problem);

}  // namespace kalibrex::pack
