// A small form for what the program's own window cannot show on a real X server: a timer handler that stays
// enabled while it processes messages for a long time must not be entered again, and the other timers keep
// ticking meanwhile. (The program's Timer3 switches itself off before its long handler runs.)
//
// Timer3 fires once the loop runs; its handler processes messages for about a second and a half while Timer1
// ticks every 100 ms, then prints what it saw on stdout, shows an information box and ends the program.
#include <cstdio>

#include "platform/os/os.h"
#include "platform/toolkit/application.h"
#include "platform/toolkit/controls.h"

namespace {

using kalibrex::toolkit::Application;
using kalibrex::toolkit::ControlKind;
using kalibrex::toolkit::Form;
using kalibrex::toolkit::MessageIcon;
using kalibrex::toolkit::StatusBar;
using kalibrex::toolkit::Timer;

constexpr std::uint64_t kNestedLoopMs = 1500;

class TimerForm : public Form {
 public:
  TimerForm()
      : Form("TimerForm", 240, 40),
        Timer1(this, "Timer1", 100, true),
        Timer3(this, "Timer3", 10, true),
        StatusBar1(this, this, "StatusBar1", ControlKind::StatusBar, 0, 21, 240, 19) {
    InitCaption("Kalibrex timer form");
    Timer1.OnTimer = [this] { Timer1.SetTag(Timer1.Tag() + 1); };
    Timer3.OnTimer = [this] { LongHandler(); };
    Application::Instance().SetMainForm(this);
    Realize();
    StatusBar1.SetSimpleText("Timer3 runs...");
  }

  Timer Timer1;
  Timer Timer3;
  StatusBar StatusBar1;

 private:
  // Stands for an update run that processes messages for minutes.
  void LongHandler() {
    ++entries_;
    const std::int32_t ticksBefore = Timer1.Tag();
    const std::uint64_t end = kalibrex::os::NowMs() + kNestedLoopMs;
    while (kalibrex::os::NowMs() < end) {
      kalibrex::os::SleepMs(10);
      Application::Instance().ProcessMessages();
    }
    Timer3.SetEnabled(false);
    std::printf("timer1_ticks_during_handler=%d timer3_entries=%d\n", Timer1.Tag() - ticksBefore, entries_);
    std::fflush(stdout);
    StatusBar1.SetSimpleText("Done");
    Application::Instance().MessageBox("Timers ticked.", "", MessageIcon::Information);
    Application::Instance().Terminate();
  }

  int entries_ = 0;
};

}  // namespace

int main() {
  Application& app = Application::Instance();
  try {
    app.Initialize();
    app.SetTitle("Kalibrex timers");
    TimerForm form;
    app.Run();
  } catch (const kalibrex::toolkit::Error& error) {
    app.ShowException(error.what());
    return 1;
  }
  return 0;
}
