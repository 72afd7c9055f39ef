#include "app/startup.h"

#include <cctype>
#include <memory>

#include "app/form_front_end.h"
#include "app/main_form.h"
#include "package/package.h"
#include "platform/os/os.h"
#include "platform/toolkit/application.h"

namespace kalibrex {

bool SilentMode = false;
bool WriteExitCodeFile = false;
std::FILE* ExitCodeFile = nullptr;

namespace {

constexpr const char* kLogDirectory = "c:\\kv\\bin\\logs";
constexpr const char* kExitCodeFileName = "\\zvtExitCode.txt";
constexpr const char* kSwitchExitCodeFile = "outfile";

// A stream replaced by a later one stays open, unwritten, for the rest of the run; holding it here keeps it
// reachable.
std::vector<std::FILE*> g_supersededStreams;

void SetExitCodeFile(std::FILE* stream) {
  if (ExitCodeFile) g_supersededStreams.push_back(ExitCodeFile);
  ExitCodeFile = stream;
}

std::string LowerAscii(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// Opens `path` so that it exists and is empty: an existing file is probed for reading first and then reopened
// for writing, as the run would do on its first start.
std::FILE* OpenEmptied(const std::string& path, const char* probeMode, const char* writeMode) {
  if (std::FILE* probe = std::fopen(path.c_str(), probeMode)) {
    std::fclose(probe);
    return std::fopen(path.c_str(), writeMode);
  }
  return std::fopen(path.c_str(), writeMode);
}

void ApplySwitch(const std::string& argument) {
  const std::string lowered = LowerAscii(argument);
  if (lowered == "/au" || lowered == "/s" || lowered == "/sm") {
    SilentMode = true;
    HideMainWindow = true;
  } else if (lowered == "/lfo") {
    SetExitCodeFile(OpenEmptied(kSwitchExitCodeFile, "r", "w+"));
  }
}

}  // namespace

int RunProgram(const std::vector<std::string>& args) {
  SilentMode = false;
  if (os::FindAndActivateRunningCopy(kApplicationTitle)) return 0;
  InstallFormFrontEnd();

  toolkit::Application& app = toolkit::Application::Instance();
  std::unique_ptr<TForm1> form;
  try {
    app.Initialize();
    const PackageConfigValues config = DecodePackageConfig();
    SilentMode = config.SilentByDefault;
    WriteExitCodeFile = config.WriteExitCodeFile;
    for (const std::string& argument : args) ApplySwitch(argument);
    if (HideMainWindow) app.SetShowMainForm(false);
    if (WriteExitCodeFile) {
      if (!os::DirectoryExists(kLogDirectory) && !os::ForceDirectories(kLogDirectory)) return 0;
      const std::string path = os::MapWindowsPath(std::string(kLogDirectory) + kExitCodeFileName);
      // Text mode is the only mode here; the probe only tells whether the file is already there.
      SetExitCodeFile(OpenEmptied(path, "r+", "w"));
    }
    app.SetTitle(kApplicationTitle);
    form = std::make_unique<TForm1>();
    app.Run();
  } catch (const toolkit::Error& error) {
    app.ShowException(std::string("Exception: ") + error.what());
  }

  if (ExitCodeFile) {
    std::fprintf(ExitCodeFile, "%d \n", ExitCode);
    std::fclose(ExitCodeFile);
    ExitCodeFile = nullptr;
  }
  return ExitCode;
}

void ResetStartupState() {
  SilentMode = false;
  HideMainWindow = false;
  WriteExitCodeFile = false;
  if (ExitCodeFile) std::fclose(ExitCodeFile);
  ExitCodeFile = nullptr;
  ExitCode = 0;
}

}  // namespace kalibrex
