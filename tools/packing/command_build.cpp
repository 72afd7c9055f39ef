/*
 * Runs "kalibrex-pack build". It reads and checks the options, then reads the program and a raw
 * image or two container segments. From these it builds the stamp, checks the package as the
 * program would load it, and writes a stamped copy of the program to OUT with IN's permission
 * bits. Cheap checks come first: usage, package values, then the output path and target. File
 * reading and compression come only after these. The identity and segment checks run after
 * BuildStamp, because they read the package BuildStamp loaded. Usage mistakes end with kExitUsage
 * and refused inputs with kExitRefused.
 */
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
#include "tools/packing/program_package.h"

namespace kalibrex::pack {

// Describes the options of kOptions and the refusals made below; a new option needs a line here as
// well as an entry there.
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
    "  --set-check-word             (container) pad each segment image with zeros to 2 MB and set its check word:\n"
    "                               the two bytes at 0x19FFFA-0x19FFFB, which the download sends, are replaced\n"
    "                               so that the decoded image passes the checksum (it says which value it wrote).\n"
    "                               Without it, a segment that fails the checksum is refused.\n"
    "\n"
    "Package values (all required; --identity-offset may be left out for a container):\n"
    "  --model CODE                 model code, 1 to 7 characters, of a known drive family (kalibrex-pack models\n"
    "                               lists them, with what each family sends)\n"
    "  --version VVVV               target version, exactly 4 characters, as the drive reports its revision; the\n"
    "                               first is the family letter (an upper-case letter)\n"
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
    "  --any-identity               build a package whose identity triplet is invalid on purpose: the program then\n"
    "                               updates EVERY drive of the model's family, whatever the drive's identity\n"
    "  --allow-unknown-model        accept a model code no drive family knows\n"
    "  --force                      replace an existing OUT (a regular file or a link; nothing else is replaced)\n"
    "\n"
    "Refused: an image of the wrong size, values that do not fit their fields, a lower-case family letter, --out\n"
    "naming an input file or an existing file (without --force), an invalid identity triplet (without\n"
    "--any-identity: the package would flash every drive of the family), and any package the program's own\n"
    "start-up check would refuse: chunk size 0; identity bytes, download ranges or container segments past the\n"
    "image; a range shorter than one chunk (the drive would commit what it was never sent), or one sent in whole\n"
    "chunks that is not a whole number of them (its last bytes would never be sent); a range the update would\n"
    "send that holds nothing but zeros, or that ends past a container segment's decoded size. A container\n"
    "segment for families 1 and 2 is decoded with the program's own decoder and refused when it fails the\n"
    "checksum, sends a range of zeros, or can never be chosen (segment 2 with segment 1's identity values).\n";

namespace {

constexpr const char* kCommand = "build";

// The 26 in the type must match the number of entries. Parse refuses any option not listed and
// uses takesValue to decide whether the next word is consumed.
constexpr std::array<OptionInfo, 26> kOptions = {{{"program", true},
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
                                                  {"any-identity", false},
                                                  {"force", false},
                                                  {"help", false}}};

// An absent option reads as "" and fails here, so callers check Has first for required options.
bool Number(const CommandLine& line, const char* name, std::uint64_t& value, std::string& problem) {
  if (ParseNumber(line.Value(name), value)) return true;
  problem = std::string("--") + name + " \"" + line.Value(name) + "\" is not a number";
  return false;
}

// An absent option leaves the caller's value untouched; any value over 0xFF is refused instead of
// being cut to a byte.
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

// The triplet is only filled on success; an absent option fails with an empty quoted value.
bool TripletOption(const CommandLine& line, const char* name, Triplet& triplet, std::string& problem) {
  if (ParseTriplet(line.Value(name), triplet)) return true;
  problem = std::string("--") + name + " \"" + line.Value(name) + "\" is not six hexadecimal bytes";
  return false;
}

// An invalid triplet makes the program take the package's identity for damaged. In a raw image it then queues
// every drive of the family, whatever the drive's identity; in a container segment (chosen by its values alone)
// it only keeps the program from repairing a drive's damaged identity with it. Either is wanted only on purpose.
bool TripletAllowed(const Triplet& triplet, const std::string& what, bool raw, bool anyIdentity, std::string& problem) {
  // A valid triplet passes silently. With --any-identity an invalid one only prints a warning on
  // standard error and passes; otherwise it fails. `raw` picks the stated effect and whether the
  // hint mentions --identity-offset.
  if (IsValidTriplet(triplet.data())) return true;
  const std::string text =
      what + " " + TripletText(triplet) + " is invalid (a value and its complement do not add up to 255)";
  const std::string effect = raw ? "the program would update every drive of the family, whatever its identity"
                                 : "the program would never repair a drive's damaged identity with it";
  if (anyIdentity) {
    std::fprintf(stderr, "kalibrex-pack build: warning: %s: %s\n", text.c_str(), effect.c_str());
    return true;
  }
  problem = text + ": " + effect + ". Check the triplet" + (raw ? " and --identity-offset" : "") +
            "; --any-identity builds such a package on purpose";
  return false;
}

// 255 gives "0x00FF"; values up to 0xFFFF fit the eight bytes.
std::string Hex4(unsigned value) {
  char text[8];
  std::snprintf(text, sizeof text, "0x%04X", value);
  return text;
}

// Sets the check word of a segment image and says what it changed: the bytes lie inside the download range.
bool SetCheckWordAndSay(int n, std::vector<std::uint8_t>& image) {
  // The old word is read only when the image already reaches it; a shorter image reports 0 as its
  // former value.
  const unsigned before =
      image.size() >= kImageCheckWordOffset + 2 ? BigEndian16(image.data() + kImageCheckWordOffset) : 0;
  if (!SetImageCheckWord(image)) return false;
  const unsigned after = BigEndian16(image.data() + kImageCheckWordOffset);
  // The message says whether the image already held the needed word, so an unchanged file is not
  // reported as altered.
  if (before == after) {
    std::printf("segment %d: check word at 0x%X already right (%s)\n", n, kImageCheckWordOffset, Hex4(after).c_str());
  } else {
    std::printf(
        "segment %d: check word at 0x%X set to %s (the image held %s there; these two bytes are sent to the "
        "drive)\n",
        n, kImageCheckWordOffset, Hex4(after).c_str(), Hex4(before).c_str());
  }
  return true;
}

bool ReadValues(const CommandLine& line, bool container, PackageValues& v, std::string& problem) {
  // All six are checked before any is parsed, so a missing option is reported ahead of a malformed
  // one.
  for (const char* name : {"model", "version", "download-start", "download-length", "chunk-size", "timeout"}) {
    if (!line.Has(name)) {
      problem = std::string("--") + name + " is required";
      return false;
    }
  }
  // Only a raw image needs the offset; for a container it may be left out.
  if (!container && !line.Has("identity-offset")) {
    problem = "--identity-offset is required for a raw image";
    return false;
  }
  v.modelCode = line.Value("model");
  v.targetVersion = line.Value("version");
  // These four come from presence alone, since their options take no value.
  v.silentByDefault = line.Has("silent");
  v.writeExitCodeFile = line.Has("exit-code-file");
  v.allowUnknownModel = line.Has("allow-unknown-model");
  v.anyIdentity = line.Has("any-identity");
  // The first value that fails stops the chain, and its message is the one left in problem.
  if (!Number(line, "download-start", v.downloadStart, problem) ||
      !Number(line, "download-length", v.downloadLength, problem) ||
      !Number(line, "chunk-size", v.chunkSize, problem) || !Number(line, "timeout", v.commandTimeout, problem)) {
    return false;
  }
  // For a container without the option, identityOffset keeps the value PackageValues already held.
  if (line.Has("identity-offset") && !Number(line, "identity-offset", v.identityOffset, problem)) return false;
  return OptionByte(line, "page-patch7", v.pagePatch7, problem) &&
         OptionByte(line, "update-flags", v.updateFlags, problem) &&
         OptionByte(line, "page-patch6", v.pagePatch6, problem) &&
         OptionByte(line, "page-patch5", v.pagePatch5, problem);
}

// The image must be exactly kImageSize bytes. A given --raw-triplet is written into the copy in
// memory at identityOffset + kRawIdentityDelta; the file on disk is not changed.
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
  // The first test keeps a huge offset from wrapping the sum in the second, so the copy below
  // stays inside the image.
  if (identityOffset > kImageSize || identityOffset + kRawIdentityDelta + triplet.size() > kImageSize) {
    problem = "identity offset " + std::to_string(identityOffset) + " puts the triplet past the end of the image";
    return false;
  }
  std::copy(triplet.begin(), triplet.end(),
            image.begin() + static_cast<std::ptrdiff_t>(identityOffset + kRawIdentityDelta));
  return true;
}

// Per segment: both options, read the file, parse and judge the triplet, then set the check word
// if asked. BuildContainer then packs both into `image` and reports the sizes. The segments stay
// in the caller's array.
bool ContainerImage(const CommandLine& line, const PackageValues& values, ContainerSegment (&segments)[2],
                    std::vector<std::uint8_t>& image, std::string& problem) {
  const char* imageNames[2] = {"segment1", "segment2"};
  const char* tripletNames[2] = {"triplet1", "triplet2"};
  for (int k = 0; k < 2; ++k) {
    if (!line.Has(imageNames[k]) || !line.Has(tripletNames[k])) {
      problem = "a container needs --segment1, --triplet1, --segment2 and --triplet2";
      return false;
    }
    if (!ReadWholeFile(line.Value(imageNames[k]), kImageInput, segments[k].image, problem)) return false;
    if (!TripletOption(line, tripletNames[k], segments[k].triplet, problem)) return false;
    // Passing false gives the container wording: an invalid segment triplet only stops the program
    // from repairing an identity.
    if (!TripletAllowed(segments[k].triplet, std::string("--") + tripletNames[k], false, values.anyIdentity, problem)) {
      return false;
    }
    if (line.Has("set-check-word") && !SetCheckWordAndSay(k + 1, segments[k].image)) {
      problem = line.Value(imageNames[k]) + " is larger than 2 MB";
      return false;
    }
  }
  ContainerLayout layout;
  // Here the container is compressed, the slow step that the early value check avoids when values
  // are bad.
  if (!BuildContainer(segments[0], segments[1], image, layout, problem)) return false;
  for (int k = 0; k < 2; ++k) {
    std::printf("segment %d: %zu bytes compressed to %u\n", k + 1, segments[k].image.size(), layout.compressedSize[k]);
  }
  std::printf("container: %u of %zu bytes used\n", layout.usedBytes, kImageSize);
  return true;
}

// The update run decodes the segment that fits a drive into DecodedImage and checks it there before it sends a
// byte. Each segment is decoded here the same way, by the program's own decoder, from the package BuildStamp has
// loaded: what passes here passes there.
bool SegmentsUsable(std::string& problem) {
  // Families whose model does not send a decoded image skip these checks entirely.
  if (!FamilySendsDecodedImage(ModelFamilyOf(PackageModelCode()))) return true;
  for (int n = 1; n <= 2; ++n) {
    // Each segment is judged, then tested for shadowing, complete decoding, checksum and data in
    // its ranges, in that order; the first failure is the one reported.
    SegmentReport s = DecodeLoadedSegment(n);
    JudgeDecodedSegment(s);
    const std::string name = "segment " + std::to_string(n);
    if (s.shadowed) {
      problem = name + " has the identity values of segment 1: no drive would ever get it";
      return false;
    }
    if (!s.decodeComplete) {
      problem = name + ": the program's decoder stops before the segment's decoded size";
      return false;
    }
    if (!s.checksumOk) {
      problem = name + ": the decoded image fails the checksum (its words at 0x0-0x19FFFB do not add up to 0 modulo" +
                " 65536); the update would stop with \"Checksum error!\". --set-check-word sets the word at 0x19FFFA";
      return false;
    }
    if (!s.rangesHoldData) {
      problem = name + ": " + s.emptyRange + "; the update would stop with \"Checksum error!\"";
      return false;
    }
  }
  return true;
}

// The raw image's identity, read where the program reads it (BuildStamp has loaded the package and checked that
// the triplet lies inside the image).
bool RawIdentityAllowed(const PackageValues& values, std::string& problem) {
  Triplet triplet{};
  // The triplet is taken from the loaded package, not from the options, so one written by
  // --raw-triplet or already in the image is judged alike.
  RawIdentityTriplet(triplet.data());
  char what[64];
  // The prefix is 26 characters and the offset at most 16 hex digits, so the text fits the 64
  // bytes.
  std::snprintf(what, sizeof what, "the identity triplet at 0x%llX",
                static_cast<unsigned long long>(values.identityOffset + kRawIdentityDelta));
  return TripletAllowed(triplet, what, true, values.anyIdentity, problem);
}

// Starts at index 1, skipping the family letter, and warns at most once, at the first lower-case
// letter.
void WarnAboutVersion(const std::string& version) {
  for (std::size_t i = 1; i < version.size(); ++i) {
    if (version[i] >= 'a' && version[i] <= 'z') {
      std::fprintf(stderr,
                   "kalibrex-pack build: warning: version \"%s\" holds lower-case letters: the window shows it in "
                   "upper case, but after a failed commit the drive's revision must equal it exactly\n",
                   version.c_str());
      return;
    }
  }
}

int Build(const CommandLine& line) {
  if (!line.Has("program") || !line.Has("out")) return Fail(kCommand, "--program and --out are required", kExitUsage);
  const bool raw = line.Has("raw");
  // Any container option counts, so a stray --triplet1 beside --raw gets the either-or message
  // below.
  const bool container = line.Has("segment1") || line.Has("segment2") || line.Has("triplet1") || line.Has("triplet2") ||
                         line.Has("set-check-word");
  // Both sources or neither is a usage error.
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
  // Every file read below is listed, so CheckOutputPath can refuse an OUT that names any of them.
  for (const char* name : {"program", "raw", "segment1", "segment2"}) {
    if (line.Has(name)) inputs.push_back(line.Value(name));
  }
  // A bad path is a usage error; an existing target without --force is a refusal.
  if (!CheckOutputPath(out, inputs, problem)) return Fail(kCommand, problem, kExitUsage);
  if (!CheckOutputTarget(out, line.Has("force"), problem)) return Fail(kCommand, problem, kExitRefused);
  WarnAboutVersion(values.targetVersion);
  std::vector<std::uint8_t> program;
  if (!ReadWholeFile(in, kProgramInput, program, problem)) return Fail(kCommand, problem, kExitRefused);

  std::vector<std::uint8_t> image;
  ContainerSegment segments[2];
  const bool imageOk = raw ? RawImage(line, values.identityOffset, image, problem)
                           : ContainerImage(line, values, segments, image, problem);
  std::vector<std::uint8_t> stamp;
  std::vector<std::uint8_t> stamped;
  // Short-circuit order: each check needs the step before it. The identity and segment checks only
  // run once BuildStamp has loaded the package, and the program is stamped only when all have
  // passed.
  if (!imageOk || !BuildStamp(image, values, stamp, problem) || (raw && !RawIdentityAllowed(values, problem)) ||
      (container && !SegmentsUsable(problem)) || !StampProgram(program, stamp, stamped, problem)) {
    return Fail(kCommand, problem, kExitRefused);
  }
  std::error_code error;
  // Masked to the permission bits, so special mode bits beyond them are not carried over to OUT.
  const auto permissions = std::filesystem::status(in, error).permissions() & std::filesystem::perms::all;
  if (!WriteWholeFile(out, stamped, problem, permissions)) return Fail(kCommand, problem, kExitRefused);
  std::printf("wrote %s: %s package for %s, version %s\n", out.c_str(), raw ? "raw" : "container",
              values.modelCode.c_str(), values.targetVersion.c_str());
  return kExitOk;
}

}  // namespace

// --help is honoured only after a clean parse, so an unknown option still fails even with --help
// given. Positional words are refused, because every input is named by an option.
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
