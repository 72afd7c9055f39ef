// Refuses, before any drive command, a package whose values would make the program read outside the image or
// the transfer buffer, divide by zero, commit what it never downloaded (all of a range, or its last bytes), or
// send a drive zeros where firmware should be.
#pragma once

#include <cstdint>
#include <string>

namespace kalibrex {

enum class PackageFault {
  None,
  Unusable,  // values or a container layout the program cannot work with
  // A range the update would send holds nothing but zeros, or a container segment's decoded size ends before a
  // range does, so zeros stand where firmware should: the checksum proves nothing for them.
  OnlyZeros,
};

// Checks the loaded package block; on a fault `problem` says what is wrong, in words for the user.
PackageFault CheckPackage(std::string& problem);

// True when CheckPackage finds no fault.
bool CheckPackageSanity(std::string& problem);

// For a decoded container image (`source`, 2 MB): false with `problem` when a range the package's flow sends
// holds nothing but zeros. A segment that decodes to nothing, or to a few bytes, leaves such an image, and zeros
// pass the checksum.
bool SentRangesHoldData(const std::uint8_t* source, std::string& problem);

}  // namespace kalibrex
