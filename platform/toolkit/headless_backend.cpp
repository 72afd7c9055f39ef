// The back-end without a window: timers fire from the message loop on the clock of platform/os, message boxes
// print to stderr and are acknowledged at once, and the status line and progress read as lines on stderr.
// Texts reach a terminal there, and some come from drives (INQUIRY bytes): control characters and bytes outside
// printable ASCII are printed escaped ("\x1b"), so a drive cannot clear the screen or retitle the window.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>

#include "platform/os/os.h"
#include "platform/toolkit/application.h"
#include "platform/toolkit/backend.h"
#include "platform/toolkit/printable_text.h"
#include "platform/toolkit/progress_line.h"
#include "platform/toolkit/ui_log.h"

namespace kalibrex::toolkit {

namespace {

class HeadlessBackend : public Backend {
 public:
  const char* Name() const override { return "headless"; }
  void Initialize() override {}
  void SetTitle(const std::string&) override {}

  void FormRealized(Form& form) override {
    forms_.push_back(&form);
    for (Timer* t : form.Timers()) TimerChanged(*t);
  }

  void PropertyChanged(Control& control, Property property) override {
    if (property == Property::SimpleText) {
      Print("status: %s\n", Printable(static_cast<StatusBar&>(control).SimpleText()).c_str());
    } else if (property == Property::Items && control.Kind() == ControlKind::ComboBox) {
      std::string lines;
      for (const std::string& item : static_cast<ComboBox&>(control).Items())
        lines += (lines.empty() ? "" : " | ") + Printable(item);
      Print("drives: %s\n", lines.c_str());
    } else if (property == Property::Position && control.Kind() == ControlKind::ProgressBar) {
      const auto& bar = static_cast<ProgressBar&>(control);
      Print("progress: %d of %d\n", bar.Position(), bar.Max());
    }
  }

  void TimerChanged(Timer& timer) override {
    if (timer.Enabled()) {
      due_[&timer] = os::NowMs() + timer.Interval();
    } else {
      due_.erase(&timer);
    }
  }

  void RunMessageLoop(Form* mainForm, bool showMainForm) override {
    if (mainForm && showMainForm) mainForm->SetVisible(true);
    Application& app = Application::Instance();
    while (!app.Terminated()) {
      std::uint64_t now = os::NowMs();
      std::uint64_t next = now + kIdleStepMs;
      for (const auto& [timer, due] : due_) next = std::min(next, due);
      if (next > now) os::SleepMs(static_cast<std::uint32_t>(next - now));
      ProcessMessages();
    }
  }

  void ProcessMessages() override {
    if (os::TakeActivationRequest()) UiLog::Instance().Event("activate");
    Application::Instance().HandleStopRequest();
    if (Application::Instance().Terminated()) return;
    const std::uint64_t now = os::NowMs();
    for (Form* form : forms_) {
      const auto& timers = form->Timers();
      for (std::size_t i = 0; i < timers.size(); ++i) {
        Timer* timer = timers[i];
        auto it = due_.find(timer);
        if (it == due_.end() || it->second > now) continue;
        // Reschedule before running the handler: it may process messages itself.
        it->second = now + timer->Interval();
        timer->Fire();
        if (Application::Instance().Terminated()) return;
      }
    }
  }

  void ShowMessage(const std::string& text, const std::string& caption, MessageIcon icon) override {
    const std::string title = caption.empty() ? Application::Instance().Title() : caption;
    Print("\n[%s%s]\n%s\n[OK]\n\n", Printable(title).c_str(), icon == MessageIcon::None ? "" : " (i)",
          Printable(text, true).c_str());
  }

  void ShowException(const std::string& text) override { Print("error: %s\n", Printable(text).c_str()); }

  void Notice(const std::string& text) override { Print("kalibrex: %s\n", Printable(text).c_str()); }

  void TerminateRequested() override {}

  void WorkProgress(std::uint32_t done, std::uint32_t total) override {
    Write(progress_.Update(done, total, os::NowMs()));
  }

 private:
  static constexpr std::uint64_t kIdleStepMs = 50;

  template <typename... Args>
  void Print(const char* format, Args... args) {
    std::fputs(progress_.Interrupt().c_str(), stderr);
    std::fprintf(stderr, format, args...);
    std::fflush(stderr);
  }

  static void Write(const std::string& text) {
    std::fputs(text.c_str(), stderr);
    std::fflush(stderr);
  }

  ProgressLine progress_{isatty(fileno(stderr)) != 0};

  std::vector<Form*> forms_;
  std::map<Timer*, std::uint64_t> due_;
};

}  // namespace

std::unique_ptr<Backend> CreateHeadlessBackend() { return std::make_unique<HeadlessBackend>(); }

}  // namespace kalibrex::toolkit
