#include <array>
#include <cstdio>
#include <vector>

#include "tools/packing/cli_options.h"
#include "tools/packing/file_io.h"
#include "tools/packing/lh4_encoder.h"
#include "tools/packing/pack_commands.h"

namespace kalibrex::pack {

const char* const kCompressHelp =
    "usage: kalibrex-pack compress FILE --out STREAM [--force]\n"
    "\n"
    "Writes the bare -lh4- stream of FILE (no container head, no archive header), as a container segment would\n"
    "hold it, and prints the original and compressed sizes. An existing STREAM is replaced only with --force.\n";

int RunCompress(std::span<const std::string> args) {
  constexpr const char* kCommand = "compress";
  constexpr std::array<OptionInfo, 3> kOptions = {{{"out", true}, {"force", false}, {"help", false}}};
  CommandLine line;
  std::string problem;
  if (!line.Parse(args, kOptions, problem)) return Fail(kCommand, problem, kExitUsage);
  if (line.Has("help")) {
    std::fputs(kCompressHelp, stdout);
    return kExitOk;
  }
  if (line.Positional().size() != 1 || !line.Has("out"))
    return Fail(kCommand, "give one FILE and --out STREAM", kExitUsage);
  if (!CheckOutputPath(line.Value("out"), line.Positional(), problem)) return Fail(kCommand, problem, kExitUsage);
  if (!CheckOutputTarget(line.Value("out"), line.Has("force"), problem)) return Fail(kCommand, problem, kExitRefused);
  std::vector<std::uint8_t> data;
  if (!ReadWholeFile(line.Positional()[0], kImageInput, data, problem)) return Fail(kCommand, problem, kExitRefused);
  const std::vector<std::uint8_t> stream = EncodeLh4(data);
  if (!WriteWholeFile(line.Value("out"), stream, problem)) return Fail(kCommand, problem, kExitRefused);
  std::printf("%zu %zu\n", data.size(), stream.size());
  return kExitOk;
}

}  // namespace kalibrex::pack
