// The back-end with a real window: FLTK 1.3 on X11. Everything here runs on the thread that runs the message
// loop; the program's worker thread never touches the window.
#include <FL/Fl.H>
#include <FL/Fl_Window.H>

#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/os/os.h"
#include "platform/toolkit/application.h"
#include "platform/toolkit/backend.h"
#include "platform/toolkit/fltk/fltk_form.h"
#include "platform/toolkit/fltk/fltk_look.h"
#include "platform/toolkit/fltk/fltk_message_box.h"
#include "platform/toolkit/fltk/fltk_x11.h"
#include "platform/toolkit/ui_log.h"
#include "platform/toolkit/window_module.h"

namespace kalibrex::toolkit {

namespace {

constexpr double kLoopStepSeconds = 0.05;
constexpr double kActivationPollSeconds = 0.2;

// The back-end's state for one timer; its address is the FLTK timeout's argument.
struct TimerSlot {
  Timer* timer = nullptr;
  std::uint32_t intervalMs = 0;
  double seconds = 0;
  bool scheduled = false;
  bool firing = false;
};

void OnTimeout(void* data) {
  auto* slot = static_cast<TimerSlot*>(data);
  // Rescheduled before the handler runs: a handler that processes messages lets the other timers tick.
  Fl::repeat_timeout(slot->seconds, OnTimeout, slot);
  // ...but never itself again while it has not returned.
  if (slot->firing) return;
  slot->firing = true;
  slot->timer->Fire();
  slot->firing = false;
}

void FlushOutput() {
  std::fflush(stdout);
  std::fflush(stderr);
}

class FltkBackend : public Backend {
 public:
  ~FltkBackend() override {
    for (auto& [timer, slot] : slots_) Fl::remove_timeout(OnTimeout, slot.get());
    if (initialized_) Fl::remove_timeout(PollActivation, this);
  }

  const char* Name() const override { return "fltk"; }

  void Initialize() override {
    if (initialized_) return;
    if (!fltk::OpenDisplay()) {
      const std::string display = fltk::DisplayName();
      throw Error((display.empty() ? std::string("No X display is set (DISPLAY is empty)")
                                   : "Cannot open the X display \"" + display + "\"") +
                  ". Start the program in a graphical session, or set KALIBREX_UI=headless to run it "
                  "without a window.");
    }
    // Sets up the wake-up pipe behind Fl::awake; the lock is held by this thread from now on, and FLTK lets
    // go of it only while it waits.
    Fl::lock();
    Fl_Window::default_xclass("kalibrex");
    fltk::SetUpLook();
    // Polled on a timeout rather than in the loop, so that a second start also brings the window forward
    // while a message box or a long handler is running.
    Fl::add_timeout(kActivationPollSeconds, PollActivation, this);
    initialized_ = true;
  }

  void SetTitle(const std::string& title) override { title_ = title; }

  void FormRealized(Form& form) override {
    forms_.push_back(&form);
    if (terminal_) return terminal_->FormRealized(form);
    fltk::BuildFormWindow(form);
    fltk::LogLayout(form);
    if (form.Visible()) fltk::MirrorProperty(form, Property::Visible);
    for (Timer* timer : form.Timers()) TimerChanged(*timer);
  }

  void PropertyChanged(Control& control, Property property) override {
    if (terminal_) return terminal_->PropertyChanged(control, property);
    fltk::MirrorProperty(control, property);
  }

  void TimerChanged(Timer& timer) override {
    if (terminal_) return terminal_->TimerChanged(timer);
    TimerSlot& slot = SlotOf(timer);
    const bool run = timer.Enabled() && timer.Interval() > 0;
    // Enabling a running timer again does not start its interval afresh.
    if (run && slot.scheduled && slot.intervalMs == timer.Interval()) return;
    if (slot.scheduled) Fl::remove_timeout(OnTimeout, &slot);
    slot.scheduled = run;
    if (!run) return;
    slot.intervalMs = timer.Interval();
    slot.seconds = timer.Interval() / 1000.0;
    Fl::add_timeout(slot.seconds, OnTimeout, &slot);
  }

  void RunMessageLoop(Form* mainForm, bool showMainForm) override {
    Application& app = Application::Instance();
    if (app.Terminated()) return;
    if (mainForm && showMainForm) mainForm->SetVisible(true);
    // A hidden main window still has timers to run: wait with a time-out, never for windows.
    while (!app.Terminated() && !terminal_) {
      Fl::wait(kLoopStepSeconds);
      CheckDisplay();
    }
    if (terminal_ && !app.Terminated()) terminal_->RunMessageLoop(nullptr, false);
  }

  void ProcessMessages() override {
    if (terminal_) return terminal_->ProcessMessages();
    Fl::check();
    CheckDisplay();
  }

  void ShowMessage(const std::string& text, const std::string& caption, MessageIcon icon) override {
    FlushOutput();
    if (!terminal_) fltk::RunMessageBox(text, caption.empty() ? title_ : caption, icon);
    // A box the lost display could not show is shown in the terminal.
    CheckDisplay();
    if (terminal_) terminal_->ShowMessage(text, caption, icon);
  }

  void ShowException(const std::string& text) override {
    std::fprintf(stderr, "%s\n", text.c_str());
    FlushOutput();
    // Also reached when the display could not be opened: then stderr is all there is.
    if (initialized_ && !terminal_) fltk::RunMessageBox(text, title_, MessageIcon::Error);
    CheckDisplay();
  }

  void TerminateRequested() override {
    if (!initialized_ || terminal_) return;
    // Only a request from outside (a stop) can end the program while a box waits for its answer: nobody is
    // left to give it.
    if (Fl_Window* modal = Fl::modal()) modal->hide();
    Fl::awake();
  }

  void WorkProgress(std::uint32_t done, std::uint32_t total) override {
    if (terminal_) terminal_->WorkProgress(done, total);
  }

 private:
  TimerSlot& SlotOf(Timer& timer) {
    std::unique_ptr<TimerSlot>& slot = slots_[&timer];
    if (!slot) {
      slot = std::make_unique<TimerSlot>();
      slot->timer = &timer;
    }
    return *slot;
  }

  // Once the display is gone, no X call is made again: the timers and the form go over to the terminal
  // back-end, which shows the rest of the run on stderr. The program decides whether the run goes on.
  void CheckDisplay() {
    if (terminal_ || !fltk::DisplayLost()) return;
    // The slots stay: a timer's handler may be running beneath this call.
    for (auto& [timer, slot] : slots_) Fl::remove_timeout(OnTimeout, slot.get());
    Fl::remove_timeout(PollActivation, this);
    terminal_ = CreateHeadlessBackend();
    terminal_->Initialize();
    std::fprintf(stderr, "kalibrex: the X display \"%s\" went away; going on without the window\n",
                 fltk::DisplayName());
    FlushOutput();
    for (Form* form : forms_) terminal_->FormRealized(*form);
    Application::Instance().HandleDisplayLost();
  }

  static void PollActivation(void* data) {
    Fl::repeat_timeout(kActivationPollSeconds, PollActivation, data);
    Application::Instance().HandleStopRequest();
    if (!os::TakeActivationRequest()) return;
    UiLog::Instance().Event("activate");
    // The running copy comes forward with whatever it shows: an open message box, else the main window.
    // A main window hidden on purpose stays hidden.
    Form* mainForm = Application::Instance().MainForm();
    if (mainForm && mainForm->widget) fltk::BringForward(*static_cast<Fl_Window*>(mainForm->widget));
    if (Fl_Window* modal = Fl::modal()) fltk::BringForward(*modal);
  }

  bool initialized_ = false;
  std::string title_;
  std::map<Timer*, std::unique_ptr<TimerSlot>> slots_;
  std::vector<Form*> forms_;
  // The terminal back-end that takes over when the display is lost.
  std::unique_ptr<Backend> terminal_;
};

}  // namespace

}  // namespace kalibrex::toolkit

// The one entry of the window module libkalibrex-fltk.so (platform/toolkit/window_module.h).
extern "C" __attribute__((visibility("default"))) kalibrex::toolkit::Backend* KalibrexCreateWindowBackend(
    int interfaceVersion) {
  if (interfaceVersion != kalibrex::toolkit::kWindowModuleInterface) return nullptr;
  return new kalibrex::toolkit::FltkBackend();
}
