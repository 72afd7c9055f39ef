// The short README a bundle carries for the person at the drive.
#pragma once

#include <string>

namespace kalibrex::pack {

struct ReadmeFacts {
  std::string program;  // the program's file name in the bundle
  std::string model;    // the drive model code the firmware is for
  std::string version;  // the firmware version it installs
  bool silentByDefault = false;
  bool writesExitCodeFile = false;
};

enum class ReadmeFor { Linux, Windows };

// Plain text; Windows line ends for the Windows bundle.
std::string UserReadme(const ReadmeFacts& facts, ReadmeFor target);

}  // namespace kalibrex::pack
