// Reading the package a program carries, through the program's own package and container code.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "tools/packing/container_builder.h"

namespace kalibrex::pack {

// Finds the marker in the program file and loads the block after it into the tool's own package block, where
// the program's accessors, sanity check and decoder read it.
bool LoadProgramPackage(const std::string& path, std::size_t& markerOffset, std::string& problem);

struct SegmentReport {
  std::uint32_t headOffset = 0;
  Triplet triplet{};
  std::uint32_t decodedSize = 0;
  std::uint32_t compressedSize = 0;
  bool fitsImage = false;         // head and stream lie inside the 2 MB image
  bool fitsDecodedImage = false;  // the decoded size fits DecodedImage
  bool endsOnBlock = false;       // the decode used up its last block, as a well-formed stream does
  bool decodeComplete = false;    // the decoder produced the whole decoded size
  bool checksumOk = false;        // these three are filled in by JudgeDecodedSegment
  bool rangesHoldData = false;    // every range the package's flow sends holds some byte other than zero
  std::string emptyRange;         // otherwise, the first that does not
  bool shadowed = false;          // segment 2 only: segment 1 has the same values, so a drive never gets this one
  std::string decoderReports;     // what the decoder wrote to standard output ("Bad table (n)" and the like)
};

// Selects segment n (1 or 2) of the loaded container the way the update run does, with DriveIdentity set to the
// segment's own values, and decodes it into DecodedImage.
SegmentReport DecodeLoadedSegment(int n);
// Fills in what the update run would make of DecodedImage after that decode: checksum and ranges sent.
void JudgeDecodedSegment(SegmentReport& report);

enum class PackageVerdict {
  Usable,
  ProgramRefuses,         // the start-up check refuses it (or nothing is stamped)
  SomeDriveNeverUpdated,  // accepted, but the update stops for some drive it is meant for
};

// Prints in words the package loaded into the tool's block (what `show` prints once it has loaded a program):
// values, identities, each container segment decoded, and the program's own start-up verdict.
PackageVerdict PrintLoadedPackage(const std::string& name, std::size_t markerOffset);

}  // namespace kalibrex::pack
