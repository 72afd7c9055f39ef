/*
 * Holds the one Application object of the process, which chooses a back-end in Initialize and then
 * passes the title, message loop, messages, notices and outside events on to it, logging each to
 * the UI log. MessageBox and Run go through GetBackend, which installs a headless back-end if none
 * exists. ProcessMessages, Notice, ShowWorkProgress and TerminateRequested are skipped while there
 * is none. Terminate sets a flag that Run checks before it enters the loop.
 */
#include "platform/toolkit/application.h"

#include <cstdio>

#include "platform/os/os.h"
#include "platform/toolkit/ui_log.h"

namespace kalibrex::toolkit {

// The trailing return covers a value outside the listed enumerators.
const char* MessageIconName(MessageIcon icon) {
  switch (icon) {
    case MessageIcon::None: return "none";
    case MessageIcon::Information: return "information";
    case MessageIcon::Warning: return "warning";
    case MessageIcon::Error: return "error";
  }
  return "none";
}

// A function-local static, built on the first call and shared by every caller after that.
Application& Application::Instance() {
  static Application app;
  return app;
}

void Application::Initialize() {
  // The UI log is opened first, so it also records a run that keeps a back-end set by tests.
  UiLog::Instance().Open(os::Environment("KALIBREX_UI_LOG"));
  // A back-end installed beforehand is kept and only initialized; none of the KALIBREX_UI choice
  // below applies.
  if (backend_) {
    backend_->Initialize();
    return;
  }
  const std::string wanted = os::Environment("KALIBREX_UI");
  const std::string windowed = WindowBackendName();
  // Order of choice: "headless"; then this build's window back-end by name (the empty check stops
  // "" matching a build without one); then a known window back-end this build lacks, which is an
  // error; then a display check. For example, KALIBREX_UI=win32 in an FLTK build installs
  // headless, then throws.
  if (wanted == "headless") {
    backend_ = CreateHeadlessBackend();
  } else if (!wanted.empty() && wanted == windowed) {
    backend_ = CreateWindowBackend();
  } else if (wanted == "fltk" || wanted == "win32") {
    // Headless is installed before the throw, so the error can still be shown in the terminal.
    backend_ = CreateHeadlessBackend();
    throw Error("This build of the program has no " + wanted + " window back-end.");
  } else if (DisplayAvailable()) {
    backend_ = CreateWindowBackend();
    if (backend_) {
      try {
        backend_->Initialize();
        return;
      } catch (const Error& error) {
        // No usable display after all: say so, and go on in the terminal.
        std::fprintf(stderr, "kalibrex: %s (going on without a window)\n", error.what());
        std::fflush(stderr);
        // Dropping the failed back-end lets the fallback below install a headless one.
        backend_.reset();
      }
    }
  }
  if (!backend_) backend_ = CreateHeadlessBackend();
  // Any back-end that reaches this point, whether headless, named explicitly or a failed window
  // creation, is initialized here. On failure a fresh headless back-end, not yet initialized,
  // replaces it and the error is rethrown.
  try {
    backend_->Initialize();
  } catch (const Error&) {
    // The terminal still works: the error is shown there.
    backend_ = CreateHeadlessBackend();
    throw;
  }
}

Backend& Application::GetBackend() {
  if (!backend_) backend_ = CreateHeadlessBackend();
  return *backend_;
}

void Application::SetTitle(const std::string& title) {
  title_ = title;
  os::ClaimTitle(title);
  UiLog::Instance().Set("Application", "Title", title);
  if (backend_) backend_->SetTitle(title);
}

void Application::Run() {
  // Once Terminate has run, Run returns without creating a back-end or showing the main form.
  if (terminated_) return;
  GetBackend().RunMessageLoop(mainForm_, showMainForm_);
}

void Application::ProcessMessages() {
  if (backend_) backend_->ProcessMessages();
}

void Application::Terminate() {
  // The flag is set even without a back-end, so a later Run returns at once.
  terminated_ = true;
  UiLog::Instance().Event("terminate");
  if (backend_) backend_->TerminateRequested();
}

void Application::MessageBox(const std::string& text, const std::string& caption, MessageIcon icon) {
  UiLog::Instance().MessageBox(text, caption, MessageIconName(icon));
  // Always shown: GetBackend supplies a headless back-end when none exists yet.
  GetBackend().ShowMessage(text, caption, icon);
}

void Application::ShowException(const std::string& text) {
  UiLog::Instance().Event("exception", "", text);
  if (backend_) {
    backend_->ShowException(text);
  } else {
    std::fprintf(stderr, "%s\n", text.c_str());
    std::fflush(stderr);
  }
}

void Application::Notice(const std::string& text) {
  UiLog::Instance().Event("notice", "", text);
  if (backend_) backend_->Notice(text);
}

void Application::ShowWorkProgress(std::uint32_t done, std::uint32_t total) {
  if (backend_) backend_->WorkProgress(done, total);
}

void Application::SetOutsideEventHandlers(std::function<void(int)> onStop, std::function<void()> onDisplayLost) {
  onStop_ = std::move(onStop);
  onDisplayLost_ = std::move(onDisplayLost);
}

void Application::HandleStopRequest() {
  const int signal = os::TakeStopRequest();
  // 0 means no stop request is pending: nothing is logged and the handler does not run.
  if (signal == 0) return;
  UiLog::Instance().Event("stop_request", "", std::to_string(signal));
  if (onStop_) onStop_(signal);
}

void Application::HandleDisplayLost() {
  UiLog::Instance().Event("display_lost");
  if (onDisplayLost_) onDisplayLost_();
}

void Application::SetBackendForTests(std::unique_ptr<Backend> backend) { backend_ = std::move(backend); }

void Application::ResetForTests() {
  backend_.reset();
  title_.clear();
  showMainForm_ = true;
  terminated_ = false;
  mainForm_ = nullptr;
  onStop_ = nullptr;
  onDisplayLost_ = nullptr;
}

}  // namespace kalibrex::toolkit
