/*
 * Builds the program's one window and wires its event handlers. The constructor lays the controls
 * out, publishes the form through Form1, realizes it, sets the creation-time state and runs drive
 * discovery; only then is creationDone_ set. After that, handlers change the drive choice, start
 * the update under a sleep hold, end the program, or, through Timer3, start the update by
 * themselves in silent mode.
 */
#include "app/main_form.h"

#include <cctype>

#include "app/form_front_end.h"
#include "app/startup.h"
#include "drive/enumeration.h"
#include "frontend/shared_routines.h"
#include "package/package.h"
#include "platform/os/sleep_inhibitor.h"
#include "platform/toolkit/application.h"
#include "update/discovery.h"
#include "update/update_run.h"

namespace kalibrex {

// Set by the constructor; other code that reaches the window through it does nothing while it is
// null.
TForm1* Form1 = nullptr;
std::uint8_t ForceClickCount = 0;
bool ForceMode = false;

namespace {

using toolkit::ControlKind;

toolkit::FontSpec Verdana(int height, bool bold) { return toolkit::FontSpec{"Verdana", height, bold}; }

// Only the bytes a to z change, so "v1.2b" becomes "V1.2B" and any other byte is kept as it is.
std::string UpperAscii(std::string text) {
  for (char& c : text) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return text;
}

}  // namespace

// bbFlash and btnExit are children of pCtrl, so their positions are measured from inside that
// panel.
TForm1::TForm1()
    : toolkit::Form("Form1", 384, 169),
      cbDrv(this, this, "cbDrv", ControlKind::ComboBox, 8, 8, 369, 21),
      pCtrl(this, this, "pCtrl", ControlKind::Panel, 8, 64, 369, 49),
      bbFlash(this, &pCtrl, "bbFlash", ControlKind::GlyphButton, 8, 8, 105, 30),
      Panel1(this, this, "Panel1", ControlKind::Panel, 16, 72, 361, 40),
      Timer1(this, "Timer1", 1000, true),
      eUpdate(this, this, "eUpdate", ControlKind::Edit, 120, 40, 257, 21),
      Label2(this, this, "Label2", ControlKind::Label, 8, 40, 103, 16),
      ProgressBar1(this, this, "ProgressBar1", ControlKind::ProgressBar, 8, 128, 369, 18),
      btnExit(this, &pCtrl, "btnExit", ControlKind::Button, 248, 8, 100, 30),
      Timer2(this, "Timer2", 1000, true),
      Timer3(this, "Timer3", 10, true),
      StatusBar1(this, this, "StatusBar1", ControlKind::StatusBar, 0, 150, 384, 19) {
  // This comes first so that anything reached while the rest of the constructor runs already finds
  // the window.
  Form1 = this;
  InstallFormFrontEnd();
  BuildControls();
  toolkit::Application::Instance().SetMainForm(this);
  Realize();
  RunCreationSteps();
  // creationDone_ is set only after discovery returns, so Timer3 ignores any tick that comes
  // during creation.
  RunDiscovery();
  creationDone_ = true;
}

void TForm1::BuildControls() {
  // This caption and the Init calls are start values; RunCreationSteps replaces the caption once
  // the form is realized.
  InitCaption("Bexora3M v8.3");
  InitBorderIcons(toolkit::BorderIconSet{true, true, false, false});
  font = Verdana(11, false);
  OnClose = [this] { FormClose(); };

  cbDrv.font = Verdana(11, false);
  cbDrv.itemHeight = 13;
  cbDrv.OnChange = [this] { cbDrvChange(); };

  pCtrl.InitVisible(false);
  bbFlash.InitCaption("Update");
  // Update stays disabled until a target version is shown or force mode is turned on.
  bbFlash.InitEnabled(false);
  bbFlash.font = Verdana(13, true);
  bbFlash.OnClick = [this] { bbFlashClick(); };

  Panel1.InitCaption("Can't recognize device!");
  Panel1.font = Verdana(11, true);

  Timer1.OnTimer = [this] { Timer1Timer(); };

  eUpdate.readOnly = true;
  eUpdate.tabStop = false;
  eUpdate.color = "clInactiveBorder";
  eUpdate.font = Verdana(11, true);
  eUpdate.OnClick = [this] { eUpdateClick(); };

  Label2.InitCaption("Update F/W to ");
  Label2.font = Verdana(13, false);

  ProgressBar1.InitRange(0, 100);

  btnExit.InitCaption("Exit");
  btnExit.font = Verdana(13, true);
  btnExit.OnClick = [this] { btnExitClick(); };

  Timer2.OnTimer = [this] { Timer2Timer(); };
  Timer3.OnTimer = [this] { Timer3Timer(); };
}

void TForm1::RunCreationSteps() {
  SetCaption(kFormCaption);
  // In silent mode nobody presses Update or Exit; Timer3 starts the run instead.
  if (SilentMode) {
    bbFlash.SetVisible(false);
    btnExit.SetEnabled(false);
  }
  // An empty target version leaves Update disabled.
  eUpdate.SetText(UpperAscii(PackageTargetVersion()));
  if (!eUpdate.Text().empty()) bbFlash.SetEnabled(true);
}

void TForm1::cbDrvChange() {
  // During an update run the run alone decides which drive its commands go to.
  if (UpdateRunActive()) return;
  // The list position is taken as the device number as it is.
  CurrentDevice = static_cast<std::uint8_t>(cbDrv.ItemIndex());
}

void TForm1::bbFlashClick() {
  // A computer that sleeps or shuts down in the middle of a download or a commit can leave a drive without
  // working firmware. The run returns on every ending, so the hold ends with it.
  os::SleepInhibitor awake;
  // A rehearsal writes to no real drive.
  if (!UpdateRunActive() && !Rehearsal) awake = os::HoldSleepInhibitor(kApplicationTitle, "Updating drive firmware");
  RunUpdate();
}

void TForm1::Timer1Timer() { Timer1.SetTag(Timer1.Tag() + 1); }

void TForm1::FormClose() { TerminateApplication(); }

void TForm1::btnExitClick() {
  // Timer3 is stopped and its tag cleared first, so a pending auto-start cannot fire while the
  // program ends.
  Timer3.SetEnabled(false);
  Timer3.SetTag(0);
  TerminateApplication();
}

void TForm1::eUpdateClick() {
  // Force mode is turned on only when the count reaches exactly 5.
  ++ForceClickCount;
  if (ForceClickCount == 5) {
    ForceMode = true;
    bbFlash.SetEnabled(true);
  }
}

void TForm1::Timer2Timer() {}

// The guards wait for creation to finish, for a non-empty queue and for an enabled timer. The
// first tick that passes them raises the tag from 0 to 1, disables the timer and clears the tag,
// so the auto-start happens at most once.
void TForm1::Timer3Timer() {
  if (!creationDone_) return;
  if (UpdateQueueLength == 0) return;
  if (!Timer3.Enabled()) return;
  Timer3.SetTag(Timer3.Tag() + 1);
  if (Timer3.Tag() != 1) return;
  Timer3.SetEnabled(false);
  Timer3.SetTag(0);
  if (SilentMode) bbFlashClick();
}

// Clears only the globals; the form object itself is left alone.
void ResetMainFormState() {
  Form1 = nullptr;
  ForceClickCount = 0;
  ForceMode = false;
}

}  // namespace kalibrex
