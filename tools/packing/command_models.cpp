// kalibrex-pack models: every model code the program knows, its family, what the family's flow sends and which
// build options matter to it. The codes come from the program's own lists, so the two never disagree.
#include <array>
#include <cstdio>
#include <string>

#include "package/model_family.h"
#include "tools/packing/cli_options.h"
#include "tools/packing/pack_commands.h"

namespace kalibrex::pack {

const char* const kModelsHelp =
    "usage: kalibrex-pack models\n"
    "\n"
    "Lists every model code the program knows with its family, then for each family: the image it takes,\n"
    "the ranges its flow sends and commits, what --update-flags and --download-length do there, and the\n"
    "checks the program makes on the drive. The page patches, --timeout, --silent and --exit-code-file mean\n"
    "the same for every family.\n";

namespace {

struct FamilyText {
  const char* flow;     // one line, for the table of codes
  const char* details;  // the family's section; each line starts with two blanks
};

constexpr std::array<FamilyText, 6> kFamilies = {{
    {"none: the run ends with \"Not support this Model!\"",
     "  Discovery knows these codes (their boot code shows as \"SAFE\" in INQUIRY bytes 20-23), but no flow\n"
     "  does: the update stops with \"Not support this Model!\" and exit code 259. build refuses them unless\n"
     "  --allow-unknown-model.\n"},
    {"vendor download, one range; raw image or container",
     "  Image: raw (--raw), or a container (--segment1/2, --triplet1/2): the segment whose identity values\n"
     "  equal the drive's is decoded and must pass the checksum (--set-check-word) before anything is sent.\n"
     "  Sends: --download-length / --chunk-size whole chunks from image offset --download-start to the same\n"
     "  drive offsets (bytes after the last whole chunk are not sent), then commits with --update-flags as\n"
     "  the flag byte, whole.\n"
     "  --update-flags: only sent, never tested.\n"
     "  Drive checks: family letter (first character of --version) equals the drive's; identity.\n"},
    {"vendor download, upper and main range; raw image or container",
     "  Image: raw or container, as family 1.\n"
     "  Upper range, when --update-flags & 0x05: image 0x1A0000-0x1DFFFF in whole chunks to drive offset 0,\n"
     "  then commit 0x0C.\n"
     "  Main range: 0x1A0000 bytes from --download-start in chunks and a shorter last piece, then commit\n"
     "  with --update-flags & 0xF3.\n"
     "  --download-length only selects: exactly 0x40000 sends the upper range alone (flags become 0x0C);\n"
     "  any other value sends both ranges as the flags say.\n"
     "  Drive checks: family letter; identity.\n"},
    {"vendor download, upper and main range; raw image only",
     "  Image: raw only (the stored image is sent as it is; a container is never decoded).\n"
     "  Upper range, when --update-flags & 0x05: image 0x170000-0x1EFFFF in whole chunks to drive offset 0\n"
     "  (MRW-502: every chunk carries the marker bytes \"ZK\"), then commit 0x0C.\n"
     "  Main range: 0x170000 bytes from --download-start in pieces, then commit with --update-flags & 0xF3.\n"
     "  --download-length only selects: exactly 0x80000 sends the upper range alone (flags become 0x0C).\n"
     "  Drive checks: identity; no family-letter check.\n"},
    {"vendor download, pre-range, upper and main range; raw image only; variant bytes",
     "  Image: raw only.\n"
     "  Pre-range, when --update-flags & 0x20: 0x187000 bytes from --download-start in pieces, commit 0x0A\n"
     "  (bit 0x20 is then cleared for the rest of the run).\n"
     "  Then, always, the drive is told to prepare its download.\n"
     "  Upper range, when --update-flags & 0x05: image 0x1A0000-0x1FFFFF in whole chunks to the same drive\n"
     "  offsets, commit with --update-flags.\n"
     "  Main range: 0x197000 bytes from --download-start in pieces, commit with --update-flags & 0xFB.\n"
     "  --download-length only selects: exactly 0x50000 (and no pre-range) sends the upper range alone\n"
     "  (flags become 0x04).\n"
     "  Variant bytes: image byte 0x1A0017 guards the upper range, 0x196FEE the main range; each holds the\n"
     "  digit (0-9) the drive reports in its drive information byte 79, or the range ends the run (Error\n"
     "  978, Error 980). Not checked when a drive runs its boot code.\n"
     "  Drive checks: family letter; identity; variant bytes.\n"},
    {"WRITE BUFFER download; raw image only",
     "  Image: raw only.\n"
     "  Sends: --download-length / --chunk-size whole chunks from --download-start with WRITE BUFFER mode 6,\n"
     "  then mode 7 (save). --update-flags 0x01 sets the control byte 0x80 of these commands.\n"
     "  MRT-301 with --update-flags 0x02: first a boot sequence of one chunk, image bytes 0 to\n"
     "  --chunk-size - 1, saved on its own.\n"
     "  Drive checks: identity; no family-letter check. No version check after the save.\n"},
}};

void PrintCodes() {
  std::printf("Model codes (build --model; compared as a whole):\n\n");
  std::printf("  %-8s %-7s %s\n", "CODE", "FAMILY", "FLOW");
  for (int family = 1; family <= 5; ++family) {
    for (const std::string& code : ModelCodesOf(family)) {
      std::printf("  %-8s %-7d %s\n", code.c_str(), family, kFamilies[family].flow);
    }
  }
  for (const std::string& code : ModelCodesOf(0)) {
    std::printf("  %-8s %-7s %s\n", code.c_str(), "-", kFamilies[0].flow);
  }
}

void PrintFamilies() {
  for (int family = 1; family <= 5; ++family) {
    std::string codes;
    for (const std::string& code : ModelCodesOf(family)) codes += (codes.empty() ? "" : ", ") + code;
    std::printf("\nFamily %d (%s):\n%s", family, codes.c_str(), kFamilies[family].details);
  }
  std::string unsupported;
  for (const std::string& code : ModelCodesOf(0)) unsupported += (unsupported.empty() ? "" : ", ") + code;
  std::printf("\nNo family (%s):\n%s", unsupported.c_str(), kFamilies[0].details);
}

void PrintCommon() {
  std::printf(
      "\nEvery family:\n"
      "  Identity: a raw image carries its identity triplet at --identity-offset + 0x3FA (value, complement,\n"
      "  three times); a container carries one in each segment head (--triplet1, --triplet2). A drive is\n"
      "  updated when its three values equal the package's. A package whose triplet is invalid updates every\n"
      "  drive of the family whatever its identity: build refuses it unless --any-identity.\n"
      "  Family letter: the first character of --version, an upper-case letter, as the drive reports it in its\n"
      "  drive information byte 0. After a failed commit the drive's INQUIRY revision is compared with all four\n"
      "  characters of --version.\n"
      "  Boot code: a drive showing \"BOOT\" in INQUIRY bytes 32-35 makes every drive queued without checks.\n"
      "  --page-patch7 B: when not 0, written into byte 7 of the drive's parameter page 7 before the download.\n"
      "  --page-patch6 B, --page-patch5 B: when not 0, written into bytes 6 and 5 of that page if they differ.\n"
      "  (No page is patched while a drive runs its boot code.)\n"
      "  --timeout: seconds a drive command may take, also the scale of the progress bar.\n"
      "  --silent: the update starts by itself; --exit-code-file: the program writes its exit-code file.\n");
}

}  // namespace

int RunModels(std::span<const std::string> args) {
  constexpr std::array<OptionInfo, 1> kOptions = {{{"help", false}}};
  CommandLine line;
  std::string problem;
  if (!line.Parse(args, kOptions, problem)) return Fail("models", problem, kExitUsage);
  if (line.Has("help")) {
    std::fputs(kModelsHelp, stdout);
    return kExitOk;
  }
  if (!line.Positional().empty()) return Fail("models", "unexpected argument " + line.Positional()[0], kExitUsage);
  PrintCodes();
  PrintFamilies();
  PrintCommon();
  return kExitOk;
}

}  // namespace kalibrex::pack
