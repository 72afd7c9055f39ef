// A stand-alone form laid out like the program's main window, for checking the FLTK back-end on a real X
// server without drives or a package: placement and stacking of the controls, a click on the edit, and
// timers that keep ticking while another timer's handler processes messages.
//
// Clicking the edit starts Timer3; its handler processes messages for about a second and a half while
// Timer1 ticks every 100 ms, then prints what it saw on stdout, shows an information box and ends the
// program.
#include <cstdio>
#include <string>

#include "platform/os/os.h"
#include "platform/toolkit/application.h"
#include "platform/toolkit/controls.h"

namespace {

using kalibrex::toolkit::Application;
using kalibrex::toolkit::Button;
using kalibrex::toolkit::ComboBox;
using kalibrex::toolkit::Control;
using kalibrex::toolkit::ControlKind;
using kalibrex::toolkit::Edit;
using kalibrex::toolkit::FontSpec;
using kalibrex::toolkit::Form;
using kalibrex::toolkit::MessageIcon;
using kalibrex::toolkit::ProgressBar;
using kalibrex::toolkit::StatusBar;
using kalibrex::toolkit::Timer;

constexpr std::uint64_t kNestedLoopMs = 1500;

class DemoForm : public Form {
 public:
  DemoForm()
      : Form("DemoForm", 384, 169),
        cbDrv(this, this, "cbDrv", ControlKind::ComboBox, 8, 8, 369, 21),
        pCtrl(this, this, "pCtrl", ControlKind::Panel, 8, 64, 369, 49),
        bbFlash(this, &pCtrl, "bbFlash", ControlKind::GlyphButton, 8, 8, 105, 30),
        Panel1(this, this, "Panel1", ControlKind::Panel, 16, 72, 361, 40),
        Timer1(this, "Timer1", 100, true),
        eUpdate(this, this, "eUpdate", ControlKind::Edit, 120, 40, 257, 21),
        Label2(this, this, "Label2", ControlKind::Label, 8, 40, 103, 16),
        ProgressBar1(this, this, "ProgressBar1", ControlKind::ProgressBar, 8, 128, 369, 18),
        btnExit(this, &pCtrl, "btnExit", ControlKind::Button, 248, 8, 100, 30),
        Timer3(this, "Timer3", 10, false),
        StatusBar1(this, this, "StatusBar1", ControlKind::StatusBar, 0, 150, 384, 19) {
    InitCaption("Kalibrex demo form");
    font = FontSpec{"Verdana", 11, false};
    pCtrl.InitVisible(false);
    bbFlash.InitCaption("Update");
    bbFlash.font = FontSpec{"Verdana", 13, true};
    Panel1.InitCaption("Can't recognize device!");
    Panel1.font = FontSpec{"Verdana", 11, true};
    eUpdate.readOnly = true;
    eUpdate.tabStop = false;
    eUpdate.color = "clInactiveBorder";
    eUpdate.font = FontSpec{"Verdana", 11, true};
    Label2.InitCaption("Update F/W to ");
    Label2.font = FontSpec{"Verdana", 13, false};
    ProgressBar1.InitRange(0, 100);
    btnExit.InitCaption("Exit");
    btnExit.font = FontSpec{"Verdana", 13, true};

    Timer1.OnTimer = [this] { Timer1.SetTag(Timer1.Tag() + 1); };
    Timer3.OnTimer = [this] { LongHandler(); };
    eUpdate.OnClick = [this] { Timer3.SetEnabled(true); };
    btnExit.OnClick = [] { Application::Instance().Terminate(); };
    Application::Instance().SetMainForm(this);
    Realize();
  }

  void ShowDrive() {
    cbDrv.AddItem("KALIBREX SIM-DRIVE 8X     1.00");
    cbDrv.AddItem("A&B/C @SYMBOL   (shown as written)");
    cbDrv.SetItemIndex(0);
    pCtrl.SetVisible(true);
    eUpdate.SetText("1.02");
    bbFlash.SetEnabled(true);
    ProgressBar1.SetPosition(40);
    StatusBar1.SetSimpleText("Ready: click the version field");
  }

  ComboBox cbDrv;
  Control pCtrl;
  Button bbFlash;
  Control Panel1;
  Timer Timer1;
  Edit eUpdate;
  Control Label2;
  ProgressBar ProgressBar1;
  Button btnExit;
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
    StatusBar1.SetSimpleText("Done");
    Application::Instance().MessageBox("Timers ticked.", "", MessageIcon::Information);
    Application::Instance().Terminate();
  }

  int entries_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  const bool withDrive = argc > 1 && std::string(argv[1]) == "--drive";
  Application& app = Application::Instance();
  try {
    app.Initialize();
    app.SetTitle("Kalibrex demo");
    DemoForm form;
    if (withDrive) form.ShowDrive();
    app.Run();
  } catch (const kalibrex::toolkit::Error& error) {
    app.ShowException(error.what());
    return 1;
  }
  return 0;
}
