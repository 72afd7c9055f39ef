// kalibrex-pack: builds firmware packages, stamps them into the program, and shows what a program carries.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "tools/packing/pack_commands.h"

namespace {

constexpr const char* kUsage =
    "usage: kalibrex-pack COMMAND [ARGUMENTS]\n"
    "\n"
    "Commands:\n"
    "  build       build a package (raw image or compressed container) and stamp it into a copy of a program\n"
    "  show        print in words what a program's package holds\n"
    "  extract     write a program's image, or one decoded container segment\n"
    "  demo-image  write the demo program's made-up 2 MB firmware image\n"
    "  compress    write the bare -lh4- stream of a file\n"
    "  bundle      make the folder and archives an end user unpacks and runs, from a stamped program\n"
    "  models      list the model codes, their families, what each flow sends and which options apply\n"
    "\n"
    "kalibrex-pack COMMAND --help describes each command.\n";

}  // namespace

int main(int argc, char** argv) {
  using namespace kalibrex::pack;
  // Line-buffered rather than unbuffered: messages still appear at once, but the decoder's 512 progress dots per
  // segment go out in one write instead of 512.
  static char errorBuffer[BUFSIZ];
  std::setvbuf(stderr, errorBuffer, _IOLBF, sizeof errorBuffer);
  if (argc < 2 || std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0 ||
      std::strcmp(argv[1], "help") == 0) {
    std::fputs(kUsage, argc < 2 ? stderr : stdout);
    return argc < 2 ? kExitUsage : kExitOk;
  }
  const std::string command = argv[1];
  const std::vector<std::string> args(argv + 2, argv + argc);
  if (command == "build") return RunBuild(args);
  if (command == "show") return RunShow(args);
  if (command == "extract") return RunExtract(args);
  if (command == "demo-image") return RunDemoImage(args);
  if (command == "compress") return RunCompress(args);
  if (command == "bundle") return RunBundle(args);
  if (command == "models") return RunModels(args);
  std::fprintf(stderr, "kalibrex-pack: unknown command \"%s\"\n%s", command.c_str(), kUsage);
  return kExitUsage;
}
