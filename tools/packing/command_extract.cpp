#include <array>
#include <cstdio>
#include <span>
#include <vector>

#include "package/package.h"
#include "tools/packing/cli_options.h"
#include "tools/packing/demo_image.h"
#include "tools/packing/file_io.h"
#include "tools/packing/pack_commands.h"
#include "tools/packing/program_package.h"

namespace kalibrex::pack {

const char* const kExtractHelp =
    "usage: kalibrex-pack extract PROGRAM --out FILE [--segment N] [--force]\n"
    "\n"
    "Without --segment, writes the 2 MB image PROGRAM carries (raw image or container, as stored).\n"
    "With --segment 1 or 2, decodes that segment of the container with the program's own decoder and writes\n"
    "its decoded-size bytes. --out - writes them to standard output. An existing FILE is replaced only with\n"
    "--force.\n"
    "\n"
    "Exit status 4, and nothing written: the decode of the segment stops before its decoded size (a stream\n"
    "the program could not decode either).\n";

const char* const kDemoImageHelp =
    "usage: kalibrex-pack demo-image --out FILE [--force]\n"
    "\n"
    "Writes the demo program's made-up 2 MB firmware image: the same bytes on every run, identity triplet\n"
    "12 ED 34 CB 56 A9 at 0x1903FA, both variant bytes 0, check word set.\n";

namespace {

int Extract(const std::string& path, const CommandLine& line) {
  constexpr const char* kCommand = "extract";
  std::size_t marker = 0;
  std::string problem;
  const std::string out = line.Value("out");
  const bool toStandardOutput = out == "-";
  if (!toStandardOutput && !CheckOutputPath(out, std::span(&path, 1), problem)) {
    return Fail(kCommand, problem, kExitUsage);
  }
  if (!toStandardOutput && !CheckOutputTarget(out, line.Has("force"), problem)) {
    return Fail(kCommand, problem, kExitRefused);
  }
  if (!LoadProgramPackage(path, marker, problem)) return Fail(kCommand, problem, kExitRefused);
  // Written straight from the tool's package block or DecodedImage: no 2 MB copy to fill first.
  std::span<const std::uint8_t> bytes(FirmwareImage(), kImageSize);
  if (line.Has("segment")) {
    const std::string n = line.Value("segment");
    if (n != "1" && n != "2") return Fail(kCommand, "--segment is 1 or 2", kExitUsage);
    if (ImageKind != kImageKindContainer) {
      return Fail(kCommand, path + " carries a raw image, not a container of segments", kExitRefused);
    }
    const SegmentReport report = DecodeLoadedSegment(n == "1" ? 1 : 2);
    if (!report.fitsImage) {
      return Fail(kCommand, "segment " + n + " runs past the end of the image", kExitRefused);
    }
    if (!report.fitsDecodedImage) {
      return Fail(kCommand,
                  "segment " + n + " claims " + std::to_string(report.decodedSize) +
                      " decoded bytes, more than the 2 MB decoded image holds",
                  kExitRefused);
    }
    if (!report.decodeComplete) {
      return Fail(kCommand,
                  "segment " + n + ": the decode stopped before its " + std::to_string(report.decodedSize) +
                      " decoded bytes; nothing was written",
                  kExitNeverUpdates);
    }
    bytes = std::span<const std::uint8_t>(DecodedImage, report.decodedSize);
    if (!report.decoderReports.empty() || !report.endsOnBlock) {
      std::fprintf(stderr, "kalibrex-pack extract: warning: segment %s did not decode cleanly\n", n.c_str());
    }
  }
  const bool written = toStandardOutput ? WriteStandardOutput(bytes, problem) : WriteWholeFile(out, bytes, problem);
  return written ? kExitOk : Fail(kCommand, problem, kExitRefused);
}

}  // namespace

int RunExtract(std::span<const std::string> args) {
  constexpr std::array<OptionInfo, 4> kOptions = {
      {{"out", true}, {"segment", true}, {"force", false}, {"help", false}}};
  CommandLine line;
  std::string problem;
  if (!line.Parse(args, kOptions, problem)) return Fail("extract", problem, kExitUsage);
  if (line.Has("help")) {
    std::fputs(kExtractHelp, stdout);
    return kExitOk;
  }
  if (line.Positional().size() != 1 || !line.Has("out")) {
    return Fail("extract", "give one PROGRAM and --out FILE", kExitUsage);
  }
  return Extract(line.Positional()[0], line);
}

int RunDemoImage(std::span<const std::string> args) {
  constexpr std::array<OptionInfo, 3> kOptions = {{{"out", true}, {"force", false}, {"help", false}}};
  CommandLine line;
  std::string problem;
  if (!line.Parse(args, kOptions, problem)) return Fail("demo-image", problem, kExitUsage);
  if (line.Has("help")) {
    std::fputs(kDemoImageHelp, stdout);
    return kExitOk;
  }
  if (!line.Positional().empty() || !line.Has("out")) return Fail("demo-image", "give --out FILE", kExitUsage);
  if (!CheckOutputPath(line.Value("out"), {}, problem)) return Fail("demo-image", problem, kExitUsage);
  if (!CheckOutputTarget(line.Value("out"), line.Has("force"), problem)) {
    return Fail("demo-image", problem, kExitRefused);
  }
  if (!WriteWholeFile(line.Value("out"), MakeDemoImage(), problem)) return Fail("demo-image", problem, kExitRefused);
  return kExitOk;
}

}  // namespace kalibrex::pack
