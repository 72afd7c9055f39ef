/*
 * Prints a readable report of the package stamped into a program file and sorts it into one of
 * three verdicts that Show turns into an exit code. RunShow parses the arguments, Show loads the
 * package with LoadProgramPackage, and PrintLoadedPackage then reads it through accessors that
 * take no arguments (DecodePackageConfig, PackageModelCode, PackageOption, ImageKind and others).
 * A call to PrintLoadedPackage must therefore come after a successful load, as it does in Show.
 * Each reason a drive could never be updated clears one flag. The start-up check from CheckPackage
 * comes last and takes precedence over that flag.
 */
#include <array>
#include <cstdio>
#include <string>

#include "package/model_family.h"
#include "package/package.h"
#include "package/package_sanity.h"
#include "platform/toolkit/printable_text.h"
#include "tools/packing/cli_options.h"
#include "tools/packing/pack_commands.h"
#include "tools/packing/program_package.h"

namespace kalibrex::pack {

// Printed by RunShow for --help.
const char* const kShowHelp =
    "usage: kalibrex-pack show PROGRAM\n"
    "\n"
    "Prints in words the package PROGRAM carries: model code and family, target version, image kind, every\n"
    "configuration value, the option bytes, the identity data and, for a container, each segment with its\n"
    "sizes and whether its decoded image (decoded by the program's own decoder) passes the checksum and holds\n"
    "data in every range the update sends; then whether the program's start-up check accepts the package, and\n"
    "if not, why and with which exit code the program would end. Model code and version are printed with\n"
    "control characters and bytes outside printable ASCII escaped (\\x1b), as the program prints them.\n"
    "\n"
    "Exit status:\n"
    "  0  the program accepts the package and can update the drives it is meant for\n"
    "  1  PROGRAM cannot be read, or holds no package marker\n"
    "  3  the program would refuse the package at start (exit code 998, or 259 for ranges of zeros)\n"
    "  4  the program accepts the package, but a drive could never be updated by it: a container segment that\n"
    "     fails its checksum, decodes short, sends a range of zeros or is never chosen, a model code no flow\n"
    "     knows, a family letter no drive reports (empty or lower case)\n";

namespace {

// Prefixes every Fail message of this command.
constexpr const char* kCommand = "show";

// Any value outside 1-5 takes the default text, including 0, which ModelFamilyOf gives for a code
// no flow knows.
const char* FamilyText(int family) {
  switch (family) {
    case 1: return "family 1 (vendor download command)";
    case 2: return "family 2 (vendor download command)";
    case 3: return "family 3 (vendor download command)";
    case 4: return "family 4 (vendor download command, variant bytes checked)";
    case 5: return "family 5 (WRITE BUFFER download)";
    default: return "no known family: the program recognises no drive for it";
  }
}

// Pads the name to 22 columns, then prints the value in hex, zero-padded to hexDigits, and in
// decimal; Value("chunk size:", 0x8000, 4) prints "0x8000 (32768)". A value wider than hexDigits
// prints all its digits.
void Value(const char* name, std::uint32_t value, int hexDigits) {
  std::printf("  %-22s 0x%0*X (%u)\n", name, hexDigits, value, value);
}

// Lists the set bits from low to high: 0x25 gives "bits 0x01, 0x04, 0x20", and 0 gives "none set".
std::string FlagBits(std::uint8_t flags) {
  if (flags == 0) return "none set";
  std::string text;
  for (int bit = 0; bit < 8; ++bit) {
    if ((flags & (1u << bit)) == 0) continue;
    // Eight bytes hold the longest part, "0x80", plus its terminator.
    char part[8];
    std::snprintf(part, sizeof part, "0x%02X", 1u << bit);
    text += text.empty() ? "bits " : ", ";
    text += part;
  }
  return text;
}

// Prints only the three values at indices 0, 2 and 4 and skips their complements. Validity is
// whatever IsValidTriplet decides; the text states the rule that a value plus its complement is
// 255, as 0x12 + 0xED is.
void ShowTriplet(const char* label, const Triplet& triplet) {
  std::printf("  %-22s %s (%s; values %02X %02X %02X)\n", label, TripletText(triplet).c_str(),
              IsValidTriplet(triplet.data()) ? "valid" : "INVALID: a value and its complement do not add up to 255",
              triplet[0], triplet[2], triplet[4]);
}

// What an invalid package identity does: the selection takes it for damaged and queues the drive.
void ShowInvalidIdentityEffect(const Triplet& triplet, const char* effect) {
  // Prints the effect line only for an invalid triplet; a valid one adds nothing.
  if (!IsValidTriplet(triplet.data())) std::printf("  %-22s %s\n", "so:", effect);
}

// Shows the raw image's identity triplet, labelled with its image position IdentityOffset +
// kRawIdentityDelta, and both variant bytes read from their fixed image offsets.
void ShowRawIdentity(const PackageConfigValues& c) {
  Triplet triplet{};
  RawIdentityTriplet(triplet.data());
  // Forty bytes hold "triplet at 0x", up to eight hex digits, the colon and the terminator.
  char label[40];
  std::snprintf(label, sizeof label, "triplet at 0x%X:", static_cast<unsigned>(c.IdentityOffset + kRawIdentityDelta));
  std::printf("Identity (raw image):\n");
  ShowTriplet(label, triplet);
  ShowInvalidIdentityEffect(triplet, "the program updates EVERY drive of the model's family, whatever its identity");
  std::printf("  %-22s 0x%02X at 0x%X (guards the upper range)\n",
              "variant byte upper:", ImageByte(kVariantByteUpperOffset), kVariantByteUpperOffset);
  std::printf("  %-22s 0x%02X at 0x%X (guards the main range)\n",
              "variant byte main:", ImageByte(kVariantByteMainOffset), kVariantByteMainOffset);
}

// Prints segment n; false when the update would stop for a drive this segment is meant for.
bool ShowSegment(int n) {
  // JudgeDecodedSegment runs on the report before any of its fields are printed.
  SegmentReport s = DecodeLoadedSegment(n);
  JudgeDecodedSegment(s);
  std::printf("Segment %d (head at image offset 0x%X):\n", n, s.headOffset);
  ShowTriplet("triplet:", s.triplet);
  ShowInvalidIdentityEffect(s.triplet, "a drive's damaged identity is never repaired with this segment's");
  Value("decoded size:", s.decodedSize, 8);
  Value("compressed size:", s.compressedSize, 8);
  if (!s.fitsImage) std::printf("  the compressed stream runs past the end of the image\n");
  if (!s.fitsDecodedImage) std::printf("  the decoded size is larger than the 2 MB decoded image\n");
  // The message describes segment 1 as the one that wins the identity match, so this line is meant
  // for segment 2.
  if (s.shadowed) std::printf("  segment 1 has the same identity values, so no drive ever gets this segment\n");
  if (!s.decoderReports.empty()) {
    std::string text = s.decoderReports;
    // Newlines in the decoder's reports become spaces so they print as one line.
    for (char& c : text) c = c == '\n' ? ' ' : c;
    std::printf("  decoder reported:%s\n", text.c_str());
  }
  if (!s.endsOnBlock) std::printf("  the stream ends inside a block (a later decode would continue that block)\n");
  // The checks run in order and the first one that fails is reported: an incomplete decode, then
  // the checksum, then a range of zeros. The temporary string in the last branch lives until
  // printf returns, so its c_str() stays valid.
  std::printf("  %-22s %s\n", "decoded checksum:",
              !s.decodeComplete ? "not reached: the decode stopped early (the update would stop)"
              : !s.checksumOk   ? "FAILS (the update would stop)"
              : s.rangesHoldData
                  ? "passes"
                  : ("passes, but " + s.emptyRange + ": zeros prove nothing, the update would stop").c_str());
  // A family that sends the stored image rather than the decoded one, such as the raw-only
  // families, is not held back by a bad segment, so this returns true whatever the segment holds.
  if (!FamilySendsDecodedImage(ModelFamilyOf(PackageModelCode()))) return true;  // the stored image is sent
  // Every judgement and both fit tests must hold for the segment to count as usable.
  return s.decodeComplete && s.checksumOk && s.rangesHoldData && !s.shadowed && s.fitsImage && s.fitsDecodedImage;
}

// A refusal text ends with ": " so that CheckPackage's reason can follow it on the same line. An
// enum value outside the switch gives an empty prefix.
const char* VerdictText(PackageFault fault) {
  switch (fault) {
    case PackageFault::None: return "accepts the package";
    case PackageFault::Unusable: return "REFUSES the package (exit code 998, no drive command): ";
    case PackageFault::OnlyZeros:
      return "REFUSES the package (exit code 259, as a checksum failure; no drive command): ";
  }
  return "";
}

}  // namespace

PackageVerdict PrintLoadedPackage(const std::string& path, std::size_t marker) {
  const PackageConfigValues c = DecodePackageConfig();
  const bool container = ImageKind == kImageKindContainer;
  const std::string model = PackageModelCode();
  // Starts true; each reason found below clears it. It is read only after CheckPackage has passed.
  bool everyDriveReachable = true;

  std::printf("Program %s: package marker at file offset 0x%zX\n", path.c_str(), marker);
  // A blank package returns here, before any other field is decoded or printed.
  if (PackageIsBlank()) {
    std::printf(
        "No package is stamped into this program: it refuses to start an update (exit code 998).\n"
        "Stamp one into a copy with kalibrex-pack build.\n");
    return PackageVerdict::ProgramRefuses;
  }
  const int family = ModelFamilyOf(model);
  std::printf("  %-22s \"%s\", %s\n", "model code:", toolkit::Printable(model).c_str(), FamilyText(family));
  if (family == 0) everyDriveReachable = false;
  const std::string version = PackageTargetVersion();
  // True when the version is non-empty and its first character is not a lower-case letter: "D205"
  // fits, "d205" and "" do not, and a leading digit also counts as fitting.
  const bool letterFits = !version.empty() && !(version[0] >= 'a' && version[0] <= 'z');
  // The temporary returned by substr lives until printf returns, so the letter's c_str() stays
  // valid.
  std::printf("  %-22s \"%s\" (family letter %s)\n", "target version:", toolkit::Printable(version).c_str(),
              version.empty() ? "none: the Update button stays disabled"
              : letterFits    ? toolkit::Printable(version.substr(0, 1)).c_str()
                              : "lower case: the program upper-cases it, the drive's is not, so they never match");
  // A model for which InModelGroupThree is true keeps its reachability even when the letter does
  // not fit.
  if (!letterFits && !InModelGroupThree(model)) everyDriveReachable = false;
  std::printf("  %-22s %s\n", "image kind:", container ? "3, compressed container of two segments" : "1, raw image");
  std::printf("Configuration:\n");
  Value("download start:", c.DownloadStart, 4);
  Value("download length:", c.DownloadLength, 8);
  Value("chunk size:", c.ChunkSize, 4);
  Value("identity offset:", c.IdentityOffset, 8);
  // Printed under the identity offset because a container does not take its identity from that
  // offset.
  if (container) std::printf("  %-22s (a container carries its identities in the segment heads)\n", "");
  Value("command timeout (s):", c.CommandTimeout, 4);
  std::printf("  %-22s %s\n", "silent by default:", c.SilentByDefault ? "yes" : "no");
  std::printf("  %-22s %s\n", "write exit-code file:", c.WriteExitCodeFile ? "yes" : "no");
  std::printf("Option bytes:\n");
  // Each option byte prints "(no action)" when it is 0.
  std::printf("  %-22s 0x%02X%s\n", "page patch 7:", PackageOption(kPagePatch7),
              PackageOption(kPagePatch7) == 0 ? " (no action)" : " (written to page 7 byte 7)");
  std::printf("  %-22s 0x%02X (%s)\n", "update flags:", PackageOption(kUpdateFlags),
              FlagBits(PackageOption(kUpdateFlags)).c_str());
  std::printf("  %-22s 0x%02X%s\n", "page patch 6:", PackageOption(kPagePatch6),
              PackageOption(kPagePatch6) == 0 ? " (no action)" : " (written to page 7 byte 6)");
  std::printf("  %-22s 0x%02X%s\n", "page patch 5:", PackageOption(kPagePatch5),
              PackageOption(kPagePatch5) == 0 ? " (no action)" : " (written to page 7 byte 5)");

  // Each segment is held in its own variable so that segment 2 is always shown; with a && chain, a
  // failing segment 1 would skip it.
  if (container) {
    const bool first = ShowSegment(1);
    const bool second = ShowSegment(2);
    everyDriveReachable = everyDriveReachable && first && second;
  } else {
    ShowRawIdentity(c);
  }
  std::string why;
  const PackageFault fault = CheckPackage(why);
  std::printf("Start-up check: %s%s\n", VerdictText(fault), why.c_str());
  // A refusal outranks the reachability verdict, so a refused package never returns
  // SomeDriveNeverUpdated.
  if (fault != PackageFault::None) return PackageVerdict::ProgramRefuses;
  if (!everyDriveReachable) {
    std::printf("Some drive this package is meant for could never be updated by it (see above).\n");
    return PackageVerdict::SomeDriveNeverUpdated;
  }
  return PackageVerdict::Usable;
}

namespace {

// Loads the package and maps each verdict to its exit constant; a load failure returns
// kExitRefused. The return after the switch covers an enum value outside the three cases.
int Show(const std::string& path) {
  std::size_t marker = 0;
  std::string problem;
  if (!LoadProgramPackage(path, marker, problem)) return Fail(kCommand, problem, kExitRefused);
  switch (PrintLoadedPackage(path, marker)) {
    case PackageVerdict::Usable: return kExitOk;
    case PackageVerdict::ProgramRefuses: return kExitProgramRefuses;
    case PackageVerdict::SomeDriveNeverUpdated: return kExitNeverUpdates;
  }
  return kExitOk;
}

}  // namespace

// Accepts only --help and exactly one positional PROGRAM; zero or two or more paths give a usage
// failure.
int RunShow(std::span<const std::string> args) {
  constexpr std::array<OptionInfo, 1> kOptions = {{{"help", false}}};
  CommandLine line;
  std::string problem;
  if (!line.Parse(args, kOptions, problem)) return Fail(kCommand, problem, kExitUsage);
  if (line.Has("help")) {
    std::fputs(kShowHelp, stdout);
    return kExitOk;
  }
  if (line.Positional().size() != 1) return Fail(kCommand, "give exactly one PROGRAM", kExitUsage);
  return Show(line.Positional()[0]);
}

}  // namespace kalibrex::pack
