#include "app/startup.h"

#include <cctype>
#include <cstdio>
#include <memory>

#include "app/form_front_end.h"
#include "app/main_form.h"
#include "app/outside_events.h"
#include "app/session_end.h"
#include "frontend/exit_codes.h"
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

// Opens `path` so that it exists and is empty: the file is probed with `probeMode` first, then opened with
// `foundMode` when the probe opened it, else with `otherwiseMode`. Whatever others may have put there in place of
// a file (a link, a FIFO, a directory) is refused with a message, and the run goes on without the file.
std::FILE* OpenEmptied(const std::string& path, const char* probeMode, const char* foundMode,
                       const char* otherwiseMode) {
  const os::RegularFile probe = os::OpenRegularFile(path, probeMode);
  const bool found = probe.stream != nullptr;
  if (found) std::fclose(probe.stream);
  os::RegularFile file;
  if (probe.refusal.empty()) file = os::OpenRegularFile(path, found ? foundMode : otherwiseMode);
  const std::string& refusal = probe.refusal.empty() ? file.refusal : probe.refusal;
  if (!refusal.empty()) {
    std::fprintf(stderr, "kalibrex: not writing the exit code to %s: it is %s\n", path.c_str(), refusal.c_str());
  }
  return file.stream;
}

void ApplySwitch(const std::string& argument) {
  const std::string lowered = LowerAscii(argument);
  if (lowered == "/au" || lowered == "/s" || lowered == "/sm") {
    SilentMode = true;
    HideMainWindow = true;
  } else if (lowered == "/lfo") {
    SetExitCodeFile(OpenEmptied(kSwitchExitCodeFile, "r", "w+", "w"));
  }
}

}  // namespace

int RunProgram(const std::vector<std::string>& args) {
  SilentMode = false;
  // The check takes the lock: a copy that does not hold it never gets further, so it never loads a drive layer.
  switch (os::CheckSingleInstance(kApplicationTitle)) {
    case os::InstanceCheck::AnotherCopyRuns: return 0;
    case os::InstanceCheck::NoLockPlace:
      // Without the lock a second copy could write to the same drives: a mixed image bricks a drive.
      std::fprintf(stderr,
                   "kalibrex: no place for the single-instance lock: neither XDG_RUNTIME_DIR nor ~/.cache/kalibrex "
                   "is a directory of this account that nobody else may write to; nothing was done\n");
      return kExitNothingFits;
    case os::InstanceCheck::ThisCopyRuns: break;
  }
  InstallFormFrontEnd();
  InstallOutsideEventHandlers();

  toolkit::Application& app = toolkit::Application::Instance();
  std::unique_ptr<TForm1> form;
  try {
    const PackageConfigValues config = DecodePackageConfig();
    SilentMode = config.SilentByDefault;
    WriteExitCodeFile = config.WriteExitCodeFile;
    for (const std::string& argument : args) ApplySwitch(argument);
    if (HideMainWindow) app.SetShowMainForm(false);
    if (WriteExitCodeFile) {
      if (!os::DirectoryExists(kLogDirectory) && !os::ForceDirectories(kLogDirectory)) return 0;
      const std::string path = os::MapWindowsPath(std::string(kLogDirectory) + kExitCodeFileName);
      SetExitCodeFile(OpenEmptied(path, "rt+wt", "wt", "wt"));
    }
    // After the exit-code files: a window that cannot be made is an ending like any other, and is recorded.
    app.Initialize();
    app.SetSessionEndHandler(WriteExitCodeAtSessionEnd);
    app.SetTitle(kApplicationTitle);
    // A stop that came before the window is made ends here, before the first drive command.
    app.HandleStopRequest();
    if (!app.Terminated()) form = std::make_unique<TForm1>();
    app.Run();
  } catch (const toolkit::Error& error) {
    app.ShowException(std::string("Exception: ") + error.what());
    // No window (none could be made, or it failed): nothing was updated, and a caller must not read success.
    if (ExitCode == kExitAllDone) ExitCode = kExitNothingFits;
  }
  if (EndedByStop()) ExitCode = StopExitCode(os::StopSignal());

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
  ResetOutsideEventState();
}

}  // namespace kalibrex
