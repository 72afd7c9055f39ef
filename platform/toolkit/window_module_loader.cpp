// The program's side of the FLTK window module (libkalibrex-fltk.so): found where the drive layers are found
// ($KALIBREX_WINDOW_MODULE, else beside the program or in its installation), loaded the first time a window is
// wanted. Without it, or without the X libraries it needs, the program still
// runs in the terminal; the back-end handed out then fails its Initialize with the loader's reason, which the
// application reports as it reports a display that cannot be opened.
#include <dlfcn.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>

#include "platform/os/os.h"
#include "platform/toolkit/backend.h"
#include "platform/toolkit/window_module.h"

namespace kalibrex::toolkit {

namespace {

constexpr const char* kModuleFile = "libkalibrex-fltk.so";

// Stands in for the window when its module cannot be had.
class MissingWindowBackend : public Backend {
 public:
  explicit MissingWindowBackend(std::string why) : why_(std::move(why)) {}
  const char* Name() const override { return "fltk"; }
  void Initialize() override { throw Error(why_); }
  void SetTitle(const std::string&) override {}
  void FormRealized(Form&) override {}
  void PropertyChanged(Control&, Property) override {}
  void TimerChanged(Timer&) override {}
  void RunMessageLoop(Form*, bool) override {}
  void ProcessMessages() override {}
  void ShowMessage(const std::string& text, const std::string&, MessageIcon) override { ShowException(text); }
  void ShowException(const std::string& text) override {
    std::fprintf(stderr, "%s\n", text.c_str());
    std::fflush(stderr);
  }
  void TerminateRequested() override {}

 private:
  std::string why_;
};

// Where the drive layers are looked for: beside the executable, else in its installation's lib/kalibrex. Never
// the current directory, nor the loader's own search list.
std::string ModulePath() {
  namespace fs = std::filesystem;
  std::error_code error;
  const fs::path exe = fs::read_symlink("/proc/self/exe", error);
  if (error) return std::string();
  for (const fs::path& candidate :
       {exe.parent_path() / kModuleFile, exe.parent_path() / ".." / "lib" / "kalibrex" / kModuleFile}) {
    if (fs::exists(candidate, error)) return candidate.lexically_normal().string();
  }
  return std::string();
}

std::unique_ptr<Backend> Missing(const std::string& what, const char* remedy = "") {
  return std::make_unique<MissingWindowBackend>(what + ". " + remedy +
                                                "Set KALIBREX_UI=headless to run the program without a window.");
}

}  // namespace

std::unique_ptr<Backend> CreateWindowBackend() {
  // As for the drive layer: a module named by the variable (read with secure_getenv, so never in a set-user-id
  // process) is taken by its absolute path only, never looked up from the working directory.
  const std::string chosen = os::Environment("KALIBREX_WINDOW_MODULE");
  if (!chosen.empty() && chosen.front() != '/') {
    return Missing("The window module is not loaded: KALIBREX_WINDOW_MODULE must be an absolute path, not " + chosen);
  }
  const std::string path = chosen.empty() ? ModulePath() : chosen;
  if (path.empty()) {
    return Missing(std::string("The window module ") + kModuleFile +
                   " is neither beside the program nor in its installation's lib/kalibrex");
  }
  // Never unloaded: FLTK keeps handlers and X connections that outlive any one back-end object.
  void* module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
  if (!module) {
    const char* error = dlerror();
    return Missing("The window module " + path + " cannot be loaded (" + (error ? error : "unknown reason") + ")",
                   "The window needs the X client libraries. ");
  }
  const auto entry = reinterpret_cast<WindowModuleEntry>(dlsym(module, kWindowModuleEntry));
  Backend* backend = entry ? entry(kWindowModuleInterface) : nullptr;
  if (!backend) return Missing("The window module " + path + " does not fit this program");
  return std::unique_ptr<Backend>(backend);
}

const char* WindowBackendName() { return "fltk"; }

bool DisplayAvailable() { return !os::Environment("DISPLAY").empty(); }

}  // namespace kalibrex::toolkit
