#include <array>
#include <cstdio>
#include <filesystem>

#include "package/model_family.h"
#include "package/package.h"
#include "package/package_sanity.h"
#include "tools/packing/cli_options.h"
#include "tools/packing/container_builder.h"
#include "tools/packing/file_io.h"
#include "tools/packing/pack_commands.h"
#include "tools/packing/package_builder.h"

namespace kalibrex::pack {

const char* const kBuildHelp =
    "usage: kalibrex-pack build --program IN --out OUT IMAGE-SOURCE PACKAGE-VALUES [OPTIONS]\n"
    "\n"
    "Builds a package and stamps it into a copy of the program IN, written to OUT with IN's permission bits.\n"
    "IN is never changed. Numbers are decimal or 0x-prefixed hexadecimal; triplets are six hex bytes\n"
    "(12ED34CB56A9 or 12:ED:34:CB:56:A9).\n"
    "\n"
    "Image source, one of:\n"
    "  --raw IMAGE                  a raw image of exactly 2 MB (2097152 bytes)\n"
    "  --segment1 IMG --triplet1 HEX6 --segment2 IMG --triplet2 HEX6\n"
    "                               a compressed container of two images of up to 2 MB each\n"
    "  --set-check-word             (container) pad each segment image with zeros to 2 MB and set its check word\n"
    "                               at 0x19FFFA so the decoded image passes the checksum\n"
    "\n"
    "Package values (all required; --identity-offset may be left out for a container):\n"
    "  --model CODE                 model code, 1 to 7 characters, of a known drive family\n"
    "  --version VVVV               target version, exactly 4 characters; the first is the family letter\n"
    "  --download-start N           16-bit\n"
    "  --download-length N          32-bit\n"
    "  --chunk-size N               1 to 65535\n"
    "  --identity-offset N          raw image: the identity triplet sits at N + 0x3FA\n"
    "  --timeout SECONDS            command time-out, 16-bit\n"
    "\n"
    "Options:\n"
    "  --silent                     the program updates by itself (SilentByDefault)\n"
    "  --exit-code-file             the program writes its exit-code file (WriteExitCodeFile)\n"
    "  --page-patch7 B  --update-flags B  --page-patch6 B  --page-patch5 B\n"
    "                               the four option bytes (default 0)\n"
    "  --raw-triplet HEX6           (raw) write this triplet at identity-offset + 0x3FA\n"
    "  --allow-unknown-model        accept a model code no drive family knows\n"
    "\n"
    "Refused: an image of the wrong size, values that do not fit their fields, --out naming an input file, and\n"
    "any package the program's own start-up check would refuse: chunk size 0; identity bytes, download ranges or\n"
    "container segments past the image; a range shorter than one chunk (the drive would commit what it was never\n"
    "sent), or one sent in whole chunks that is not a whole number of them (its last bytes would never be sent);\n"
    "a range the update would send that holds nothing but zeros, or that ends past a container segment's decoded\n"
    "size.\n";

namespace {

constexpr const char* kCommand = "build";

constexpr std::array<OptionInfo, 24> kOptions = {{{"program", true},
                                                  {"out", true},
                                                  {"raw", true},
                                                  {"segment1", true},
                                                  {"triplet1", true},
                                                  {"segment2", true},
                                                  {"triplet2", true},
                                                  {"set-check-word", false},
                                                  {"model", true},
                                                  {"version", true},
                                                  {"download-start", true},
                                                  {"download-length", true},
                                                  {"chunk-size", true},
                                                  {"identity-offset", true},
                                                  {"timeout", true},
                                                  {"silent", false},
                                                  {"exit-code-file", false},
                                                  {"page-patch7", true},
                                                  {"update-flags", true},
                                                  {"page-patch6", true},
                                                  {"page-patch5", true},
                                                  {"raw-triplet", true},
                                                  {"allow-unknown-model", false},
                                                  {"help", false}}};

bool Number(const CommandLine& line, const char* name, std::uint64_t& value, std::string& problem) {
  if (ParseNumber(line.Value(name), value)) return true;
  problem = std::string("--") + name + " \"" + line.Value(name) + "\" is not a number";
  return false;
}

bool OptionByte(const CommandLine& line, const char* name, std::uint8_t& value, std::string& problem) {
  if (!line.Has(name)) return true;
  std::uint64_t number = 0;
  if (!Number(line, name, number, problem)) return false;
  if (number > 0xFF) {
    problem = std::string("--") + name + " " + line.Value(name) + " does not fit a byte";
    return false;
  }
  value = static_cast<std::uint8_t>(number);
  return true;
}

bool TripletOption(const CommandLine& line, const char* name, Triplet& triplet, std::string& problem) {
  if (ParseTriplet(line.Value(name), triplet)) return true;
  problem = std::string("--") + name + " \"" + line.Value(name) + "\" is not six hexadecimal bytes";
  return false;
}

void WarnIfInvalid(const Triplet& triplet, const char* name) {
  if (IsValidTriplet(triplet.data())) return;
  std::fprintf(stderr, "kalibrex-pack build: warning: --%s %s: a value and its complement do not add up to 255\n", name,
               TripletText(triplet).c_str());
}

bool ReadValues(const CommandLine& line, bool container, PackageValues& v, std::string& problem) {
  for (const char* name : {"model", "version", "download-start", "download-length", "chunk-size", "timeout"}) {
    if (!line.Has(name)) {
      problem = std::string("--") + name + " is required";
      return false;
    }
  }
  if (!container && !line.Has("identity-offset")) {
    problem = "--identity-offset is required for a raw image";
    return false;
  }
  v.modelCode = line.Value("model");
  v.targetVersion = line.Value("version");
  v.silentByDefault = line.Has("silent");
  v.writeExitCodeFile = line.Has("exit-code-file");
  v.allowUnknownModel = line.Has("allow-unknown-model");
  if (!Number(line, "download-start", v.downloadStart, problem) ||
      !Number(line, "download-length", v.downloadLength, problem) ||
      !Number(line, "chunk-size", v.chunkSize, problem) || !Number(line, "timeout", v.commandTimeout, problem)) {
    return false;
  }
  if (line.Has("identity-offset") && !Number(line, "identity-offset", v.identityOffset, problem)) return false;
  return OptionByte(line, "page-patch7", v.pagePatch7, problem) &&
         OptionByte(line, "update-flags", v.updateFlags, problem) &&
         OptionByte(line, "page-patch6", v.pagePatch6, problem) &&
         OptionByte(line, "page-patch5", v.pagePatch5, problem);
}

bool RawImage(const CommandLine& line, std::uint64_t identityOffset, std::vector<std::uint8_t>& image,
              std::string& problem) {
  if (!ReadWholeFile(line.Value("raw"), kImageInput, image, problem)) return false;
  if (image.size() != kImageSize) {
    problem = line.Value("raw") + " has " + std::to_string(image.size()) + " bytes; a raw image has exactly " +
              std::to_string(kImageSize) + " (2 MB)";
    return false;
  }
  if (!line.Has("raw-triplet")) return true;
  Triplet triplet{};
  if (!TripletOption(line, "raw-triplet", triplet, problem)) return false;
  WarnIfInvalid(triplet, "raw-triplet");
  if (identityOffset > kImageSize || identityOffset + kRawIdentityDelta + triplet.size() > kImageSize) {
    problem = "identity offset " + std::to_string(identityOffset) + " puts the triplet past the end of the image";
    return false;
  }
  std::copy(triplet.begin(), triplet.end(),
            image.begin() + static_cast<std::ptrdiff_t>(identityOffset + kRawIdentityDelta));
  return true;
}

bool ContainerImage(const CommandLine& line, ContainerSegment (&segments)[2], std::vector<std::uint8_t>& image,
                    std::string& problem) {
  const char* imageNames[2] = {"segment1", "segment2"};
  const char* tripletNames[2] = {"triplet1", "triplet2"};
  for (int k = 0; k < 2; ++k) {
    if (!line.Has(imageNames[k]) || !line.Has(tripletNames[k])) {
      problem = "a container needs --segment1, --triplet1, --segment2 and --triplet2";
      return false;
    }
    if (!ReadWholeFile(line.Value(imageNames[k]), kImageInput, segments[k].image, problem)) return false;
    if (!TripletOption(line, tripletNames[k], segments[k].triplet, problem)) return false;
    WarnIfInvalid(segments[k].triplet, tripletNames[k]);
    if (line.Has("set-check-word") && !SetImageCheckWord(segments[k].image)) {
      problem = line.Value(imageNames[k]) + " is larger than 2 MB";
      return false;
    }
  }
  ContainerLayout layout;
  if (!BuildContainer(segments[0], segments[1], image, layout, problem)) return false;
  for (int k = 0; k < 2; ++k) {
    std::printf("segment %d: %zu bytes compressed to %u\n", k + 1, segments[k].image.size(), layout.compressedSize[k]);
  }
  std::printf("container: %u of %zu bytes used\n", layout.usedBytes, kImageSize);
  return true;
}

// The update run checks a decoded segment as it lies in DecodedImage, zeros after its end: every range the
// flow sends must hold data, or the run stops with "Checksum error!". BuildStamp has loaded the package.
bool SegmentsHoldData(const ContainerSegment (&segments)[2], const PackageValues& values, std::string& problem) {
  if (!FamilySendsDecodedImage(ModelFamilyOf(values.modelCode))) return true;
  for (int k = 0; k < 2; ++k) {
    std::vector<std::uint8_t> decoded = segments[k].image;
    decoded.resize(kImageSize, 0);
    std::string why;
    if (!SentRangesHoldData(decoded.data(), why)) {
      problem = "segment " + std::to_string(k + 1) + ": " + why + "; the update would stop with \"Checksum error!\"";
      return false;
    }
  }
  return true;
}

int Build(const CommandLine& line) {
  if (!line.Has("program") || !line.Has("out")) return Fail(kCommand, "--program and --out are required", kExitUsage);
  const bool raw = line.Has("raw");
  const bool container = line.Has("segment1") || line.Has("segment2") || line.Has("triplet1") || line.Has("triplet2") ||
                         line.Has("set-check-word");
  if (raw == container) {
    return Fail(kCommand, "give either --raw or the container options (--segment1/--triplet1/--segment2/--triplet2)",
                kExitUsage);
  }
  if (container && line.Has("raw-triplet")) {
    return Fail(kCommand, "--raw-triplet applies to a raw image only; container triplets go in their heads",
                kExitUsage);
  }
  std::string problem;
  PackageValues values;
  if (!ReadValues(line, container, values, problem)) return Fail(kCommand, problem, kExitUsage);
  // Refuse bad values before the slow part: compressing a container takes a second or two.
  if (!CheckPackageValues(values, problem)) return Fail(kCommand, problem, kExitRefused);

  const std::string in = line.Value("program");
  const std::string out = line.Value("out");
  // Writing onto an input would change the program or image being read; through a second name as well.
  std::vector<std::string> inputs;
  for (const char* name : {"program", "raw", "segment1", "segment2"}) {
    if (line.Has(name)) inputs.push_back(line.Value(name));
  }
  if (!CheckOutputPath(out, inputs, problem)) return Fail(kCommand, problem, kExitUsage);
  std::vector<std::uint8_t> program;
  if (!ReadWholeFile(in, kProgramInput, program, problem)) return Fail(kCommand, problem, kExitRefused);

  std::vector<std::uint8_t> image;
  ContainerSegment segments[2];
  const bool imageOk =
      raw ? RawImage(line, values.identityOffset, image, problem) : ContainerImage(line, segments, image, problem);
  std::vector<std::uint8_t> stamp;
  std::vector<std::uint8_t> stamped;
  if (!imageOk || !BuildStamp(image, values, stamp, problem) ||
      (container && !SegmentsHoldData(segments, values, problem)) || !StampProgram(program, stamp, stamped, problem)) {
    return Fail(kCommand, problem, kExitRefused);
  }
  std::error_code error;
  const auto permissions = std::filesystem::status(in, error).permissions() & std::filesystem::perms::all;
  if (!WriteWholeFile(out, stamped, problem, permissions)) return Fail(kCommand, problem, kExitRefused);
  std::printf("wrote %s: %s package for %s, version %s\n", out.c_str(), raw ? "raw" : "container",
              values.modelCode.c_str(), values.targetVersion.c_str());
  return kExitOk;
}

}  // namespace

int RunBuild(std::span<const std::string> args) {
  CommandLine line;
  std::string problem;
  if (!line.Parse(args, kOptions, problem)) {
    return Fail(kCommand, problem, kExitUsage);
  }
  if (line.Has("help")) {
    std::fputs(kBuildHelp, stdout);
    return kExitOk;
  }
  if (!line.Positional().empty()) return Fail(kCommand, "unexpected argument " + line.Positional()[0], kExitUsage);
  return Build(line);
}

}  // namespace kalibrex::pack
