#include "tools/packing/package_builder.h"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "package/model_family.h"
#include "package/package.h"
#include "package/package_sanity.h"
#include "platform/toolkit/printable_text.h"

namespace kalibrex::pack {

namespace {

constexpr std::string_view kMarker = "[[[-->";

void PutBigEndian(std::uint8_t* at, std::uint64_t value, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) {
    at[i] = static_cast<std::uint8_t>(value);
    value >>= 8;
  }
}

bool Printable(const std::string& text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c >= 0x20 && c < 0x7F; });
}

bool FitsField(const char* name, std::uint64_t value, std::uint64_t max, std::string& problem) {
  if (value <= max) return true;
  problem =
      std::string(name) + " " + std::to_string(value) + " does not fit its field (at most " + std::to_string(max) + ")";
  return false;
}

}  // namespace

bool CheckPackageValues(const PackageValues& v, std::string& problem) {
  if (v.modelCode.empty() || v.modelCode.size() > 7 || !Printable(v.modelCode)) {
    problem = "model code \"" + toolkit::Printable(v.modelCode) + "\" must be 1 to 7 printable ASCII characters";
    return false;
  }
  if (!v.allowUnknownModel && ModelFamilyOf(v.modelCode) == 0) {
    problem = "model code \"" + v.modelCode +
              "\" belongs to no drive family: kalibrex-pack models lists the codes (--allow-unknown-model accepts it)";
    return false;
  }
  // The drive reports its revision in four characters and the program compares all four after a failed commit.
  if (v.targetVersion.size() != 4 || !Printable(v.targetVersion)) {
    problem =
        "target version \"" + toolkit::Printable(v.targetVersion) + "\" must be exactly 4 printable ASCII characters";
    return false;
  }
  // The program upper-cases the package's family letter but not the drive's, and compares all four characters
  // with the drive's revision after a failed commit: a lower-case letter fits no drive's revision.
  if (v.targetVersion[0] >= 'a' && v.targetVersion[0] <= 'z') {
    problem = "target version \"" + v.targetVersion + "\": the family letter must be upper case, as the drive " +
              "reports it (" + static_cast<char>(v.targetVersion[0] - 'a' + 'A') + v.targetVersion.substr(1) + ")";
    return false;
  }
  if (v.chunkSize == 0) {
    problem = "chunk size 0: every download divides by it";
    return false;
  }
  return FitsField("chunk size", v.chunkSize, 0xFFFF, problem) &&
         FitsField("download start", v.downloadStart, 0xFFFF, problem) &&
         FitsField("download length", v.downloadLength, 0xFFFFFFFF, problem) &&
         FitsField("identity offset", v.identityOffset, 0xFFFFFFFF, problem) &&
         FitsField("command timeout", v.commandTimeout, 0xFFFF, problem);
}

namespace {

void WriteRecord(std::uint8_t* stamp, const PackageValues& v) {
  std::uint8_t* options = stamp + (kOptionsOffsetInBlock - kMarkerSize);
  options[kPagePatch7] = v.pagePatch7;
  options[kUpdateFlags] = v.updateFlags;
  options[kPagePatch6] = v.pagePatch6;
  options[kPagePatch5] = v.pagePatch5;
  std::uint8_t* model = stamp + (kModelCodeOffsetInBlock - kMarkerSize);
  std::memcpy(model, v.modelCode.data(), v.modelCode.size());  // zero padding comes from the cleared stamp
  std::uint8_t* c = stamp + (kConfigOffsetInBlock - kMarkerSize);
  std::memcpy(c, v.targetVersion.data(), 4);
  PutBigEndian(c + 5, v.downloadStart, 2);
  PutBigEndian(c + 7, v.downloadLength, 4);
  PutBigEndian(c + 11, v.chunkSize, 2);
  PutBigEndian(c + 13, v.identityOffset, 4);
  PutBigEndian(c + 18, v.commandTimeout, 2);
  c[20] = v.silentByDefault ? 1 : 0;
  c[21] = v.writeExitCodeFile ? 1 : 0;
}

}  // namespace

bool BuildStamp(const std::vector<std::uint8_t>& image, const PackageValues& values, std::vector<std::uint8_t>& stamp,
                std::string& problem) {
  if (image.size() != kImageSize) {
    problem = "the image has " + std::to_string(image.size()) + " bytes; a package image has exactly " +
              std::to_string(kImageSize);
    return false;
  }
  if (!CheckPackageValues(values, problem)) return false;
  stamp.assign(kStampSize, 0);
  std::copy(image.begin(), image.end(), stamp.begin());
  WriteRecord(stamp.data(), values);

  // The program runs this very check at start; running it here on the tool's own copy of the block keeps the
  // two from ever disagreeing.
  LoadPackage(stamp.data(), stamp.size());
  std::string why;
  if (!CheckPackageSanity(why)) {
    problem = "the program would refuse this package: " + why;
    return false;
  }
  return true;
}

std::size_t CountPackageMarkers(std::span<const std::uint8_t> bytes, std::size_t& first) {
  std::size_t count = 0;
  const std::uint8_t* at = bytes.data();
  const std::uint8_t* end = bytes.data() + bytes.size();
  // Looking for the marker's last character with memchr, which is fast, and then at the five before it, beats a
  // substring search over the megabytes of a program: '>' is rare in code and data.
  const std::size_t last = kMarker.size() - 1;
  if (bytes.size() <= last) return 0;
  at += last;
  while (at < end) {
    const auto* hit =
        static_cast<const std::uint8_t*>(std::memchr(at, kMarker[last], static_cast<std::size_t>(end - at)));
    if (hit == nullptr) break;
    if (std::memcmp(hit - last, kMarker.data(), last) == 0 && count++ == 0) {
      first = static_cast<std::size_t>(hit - last - bytes.data());
    }
    at = hit + 1;
  }
  return count;
}

bool CheckPackageMarker(std::size_t count, std::uint64_t size, std::size_t offset, std::string& problem) {
  if (count != 1) {
    problem = count == 0 ? "the program holds no package marker \"[[[-->\""
                         : "the package marker \"[[[-->\" occurs " + std::to_string(count) +
                               " times in the program; it must occur exactly once";
    return false;
  }
  if (size - offset < kPackageBlockSize) {
    problem = "the program ends before the package block after its marker does";
    return false;
  }
  return true;
}

bool FindPackageMarker(std::span<const std::uint8_t> program, std::size_t& offset, std::string& problem) {
  const std::size_t count = CountPackageMarkers(program, offset);
  return CheckPackageMarker(count, program.size(), offset, problem);
}

bool StampProgram(const std::vector<std::uint8_t>& program, const std::vector<std::uint8_t>& stamp,
                  std::vector<std::uint8_t>& stamped, std::string& problem) {
  if (stamp.size() != kStampSize) {
    problem = "internal: a stamp has " + std::to_string(kStampSize) + " bytes";
    return false;
  }
  std::size_t marker = 0;
  if (!FindPackageMarker(program, marker, problem)) return false;
  stamped = program;
  std::copy(stamp.begin(), stamp.end(), stamped.begin() + static_cast<std::ptrdiff_t>(marker + kMarkerSize));
  // An image that happens to hold the marker text would leave the result unstampable (and ambiguous).
  std::size_t again = 0;
  if (!FindPackageMarker(stamped, again, problem)) {
    problem = "the package contains the marker text \"[[[-->\" itself; the stamped program would hold it twice";
    return false;
  }
  return true;
}

}  // namespace kalibrex::pack
