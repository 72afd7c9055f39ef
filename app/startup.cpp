#include "app/startup.h"

#include <cctype>
#include <cstdio>
#include <memory>

#include "app/command_line.h"
#include "app/drive_listing.h"
#include "app/dry_run.h"
#include "app/form_front_end.h"
#include "app/main_form.h"
#include "app/outside_events.h"
#include "app/run_report.h"
#include "app/session_end.h"
#include "frontend/exit_codes.h"
#include "frontend/run_record.h"
#include "frontend/shared_routines.h"
#include "frontend/ui_hooks.h"
#include "package/package.h"
#include "platform/os/os.h"
#include "platform/toolkit/application.h"
#include "update/discovery.h"

namespace kalibrex {

bool SilentMode = false;
bool WriteExitCodeFile = false;
std::FILE* ExitCodeFile = nullptr;
bool Rehearsal = false;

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

// Without a window nobody can press Update or close the window: a run that would wait for that ends instead,
// or asks at the terminal when there is one.
void EndOrAskWithoutWindow(TForm1& form) {
  toolkit::Application& app = toolkit::Application::Instance();
  if (app.Terminated() || std::string(app.GetBackend().Name()) != "headless") return;
  if (UpdateQueueLength == 0) {
    // The selection has said why nothing fits; the window would stay open for nobody.
    TerminateApplication();
    return;
  }
  if (SilentMode) return;  // the auto-start timer starts the run
  if (!os::StdinIsTerminal()) {
    ExitCode = kExitNothingFits;
    ui::Notice("there is no window to press Update in and no terminal to ask at: run with /s to update the drives");
    TerminateApplication();
    return;
  }
  std::fputs("Update the drives listed above? Press Enter to update, anything else ends: ", stderr);
  std::fflush(stderr);
  // A stop request while the question waits ends the program as at any other wait.
  std::string answer;
  const bool answered = os::ReadStdinLine(answer, [&app] {
    app.HandleStopRequest();
    return !app.Terminated();
  });
  if (app.Terminated()) return;
  if (answered && (answer.empty() || answer == "\r")) {
    form.bbFlashClick();
    return;
  }
  // As the Exit button: the exit code stays as it is.
  ui::Notice("not updating: the answer was not Enter");
  TerminateApplication();
}

// Start-up as the program has always run: the slash switches, the window, the update.
int RunUpdateProgram(const ProgramOptions& options) {
  SilentMode = false;
  // The check takes the lock: a copy that does not hold it never gets further, so it never loads a drive layer.
  // A rehearsal runs under its dry run, which holds the lock, and reaches only the simulated layer.
  switch (Rehearsal ? os::InstanceCheck::ThisCopyRuns : os::CheckSingleInstance(kApplicationTitle)) {
    case os::InstanceCheck::AnotherCopyRuns:
      ui::Notice("another copy of the program is running; it was brought forward");
      return 0;
    case os::InstanceCheck::NoLockPlace:
      // Without the lock a second copy could write to the same drives: a mixed image bricks a drive.
      TheRunRecord().message =
          "no place for the single-instance lock: neither XDG_RUNTIME_DIR nor ~/.cache/kalibrex is a directory of "
          "this account that nobody else may write to; nothing was done";
      std::fprintf(stderr, "kalibrex: %s\n", TheRunRecord().message.c_str());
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
    if (Rehearsal) {
      // Unseen and unattended; the exit-code files are the real run's, not the rehearsal's.
      SilentMode = true;
      HideMainWindow = true;
      WriteExitCodeFile = false;
    } else {
      for (const std::string& argument : options.switches) ApplySwitch(argument);
    }
    if (HideMainWindow) app.SetShowMainForm(false);
    if (WriteExitCodeFile) {
      if (!os::DirectoryExists(kLogDirectory) && !os::ForceDirectories(kLogDirectory)) {
        // The exit code stays 0, as it always was; but say why nothing happened.
        TheRunRecord().message = std::string("the log directory ") + kLogDirectory + " (" +
                                 os::MapWindowsPath(kLogDirectory) + ") can neither be found nor made: nothing done";
        std::fprintf(stderr, "kalibrex: %s\n", TheRunRecord().message.c_str());
        std::fflush(stderr);
        return 0;
      }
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
    if (form) EndOrAskWithoutWindow(*form);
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

// A rehearsal writes whatever the update writes: it must never reach a real drive. Only the simulated layer
// exports its reset entry point, so a layer without it is refused.
bool SimulatedLayerLoads() {
  void* layer = os::LoadLibrary(".\\wnaspi32.dll");
  const bool simulated = layer && os::GetProcAddress(layer, "KalibrexSimReset");
  if (layer) os::FreeLibrary(layer);
  if (!simulated) {
    TheRunRecord().message = "the layer to rehearse on is not the simulated drive layer: nothing done";
    std::fprintf(stderr, "kalibrex: %s\n", TheRunRecord().message.c_str());
  }
  return simulated;
}

std::string ProgramName(const std::vector<std::string>& args) {
  if (args.empty()) return "kalibrex";
  const std::string& path = args[0];
  const auto cut = path.find_last_of("\\/");
  return cut == std::string::npos ? path : path.substr(cut + 1);
}

}  // namespace

int RunProgram(const std::vector<std::string>& args) {
  const ProgramOptions options = ParseProgramOptions(args);
  if (!options.error.empty()) {
    std::fprintf(stderr, "kalibrex: %s (see --help); nothing done\n", options.error.c_str());
    return kExitUsage;
  }
  if (options.help) {
    std::fputs(HelpText(ProgramName(args)).c_str(), stdout);
    std::fflush(stdout);
    return 0;
  }
  if (options.version) {
    std::printf("%s %s\npackage: model %s, version %s\n", ProgramName(args).c_str(), KALIBREX_PROGRAM_VERSION,
                PackageModelCode().c_str(), PackageTargetVersion().c_str());
    std::fflush(stdout);
    return 0;
  }
  NoteRunStarted();
  std::int32_t code = 0;
  if (options.list) {
    SetReportMode("list");
    code = RunDriveListing();
  } else if (options.dryRun) {
    SetReportMode("dry-run");
    code = RunDryRun(options);
  } else {
    if (options.rehearse) {
      SetReportMode("rehearsal");
      Rehearsal = true;
      os::UseSimulatedLayer();
    }
    // A rehearsal that cannot run reports nothing: the dry run then says that it has no prediction.
    if (options.rehearse && !SimulatedLayerLoads()) return kExitNothingFits;
    code = RunUpdateProgram(options);
  }
  TheRunRecord().stoppedBySignal = os::StopSignal() != 0;
  if (!options.reportPath.empty()) WriteRunReport(options.reportPath, code);
  return code;
}

void ResetStartupState() {
  SilentMode = false;
  HideMainWindow = false;
  WriteExitCodeFile = false;
  if (ExitCodeFile) std::fclose(ExitCodeFile);
  ExitCodeFile = nullptr;
  ExitCode = 0;
  Rehearsal = false;
  ResetRunRecord();
  ResetOutsideEventState();
}

}  // namespace kalibrex
