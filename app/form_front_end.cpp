/*
 * Routes the window calls of the drive and update code to the main form and the toolkit
 * application through one static FormFrontEnd instance. Form-bound calls check Form1 every time,
 * so until the form exists setters do nothing and getters return 0. Application-wide calls, such
 * as message boxes, notices and download progress, go to the toolkit singleton directly.
 */
#include "app/form_front_end.h"

#include <cstdio>

#include "app/main_form.h"
#include "app/outside_events.h"
#include "drive/enumeration.h"
#include "frontend/ui_hooks.h"
#include "platform/toolkit/application.h"

namespace kalibrex {

namespace {

class FormFrontEnd final : public ui::FrontEnd {
 public:
  void ProcessMessages() override { toolkit::Application::Instance().ProcessMessages(); }

  // The library is released only when held, and before the application is told to terminate.
  void Terminate() override {
    if (AspiLibraryHeld()) ReleaseAspiLibrary();
    toolkit::Application::Instance().Terminate();
  }

  void ShowMessage(const std::string& text, const std::string& caption, ui::Icon icon) override {
    // After a stop ended the program nobody is there to answer a box: what the code on its way out says goes
    // to stderr.
    if (EndedByStop()) {
      std::fprintf(stderr, "%s\n", text.c_str());
      return;
    }
    // Only Information keeps its icon; every other icon shows none.
    toolkit::Application::Instance().MessageBox(
        text, caption, icon == ui::Icon::Information ? toolkit::MessageIcon::Information : toolkit::MessageIcon::None);
  }

  void Notice(const std::string& text) override { toolkit::Application::Instance().Notice(text); }

  void SetStatusText(const std::string& text) override {
    if (Form1) Form1->StatusBar1.SetSimpleText(text);
  }
  int ProgressMin() override { return Form1 ? Form1->ProgressBar1.Min() : 0; }
  int ProgressMax() override { return Form1 ? Form1->ProgressBar1.Max() : 0; }
  int ProgressPosition() override { return Form1 ? Form1->ProgressBar1.Position() : 0; }
  void SetProgressMin(int value) override {
    if (Form1) Form1->ProgressBar1.SetMin(value);
  }
  void SetProgressMax(int value) override {
    if (Form1) Form1->ProgressBar1.SetMax(value);
  }
  void SetProgressPosition(int value) override {
    if (Form1) Form1->ProgressBar1.SetPosition(value);
  }
  void SetProgressEnabled(bool enabled) override {
    if (Form1) Form1->ProgressBar1.SetEnabled(enabled);
  }
  // Download progress goes to the application's work-progress display, not to ProgressBar1.
  void ShowDownloadProgress(std::uint32_t sent, std::uint32_t count) override {
    toolkit::Application::Instance().ShowWorkProgress(sent, count);
  }

  void AddDriveLine(const std::string& text) override {
    if (Form1) Form1->cbDrv.AddItem(text);
  }
  void SetDriveLine(int index, const std::string& text) override {
    if (Form1) Form1->cbDrv.SetItemText(index, text);
  }
  void SetSelectedDriveLine(int index) override {
    if (Form1) Form1->cbDrv.SetItemIndex(index);
  }
  // With no form the selected line reads as 0, the first line.
  int SelectedDriveLine() override { return Form1 ? Form1->cbDrv.ItemIndex() : 0; }
  void SetDriveListVisible(bool visible) override {
    if (Form1) Form1->cbDrv.SetVisible(visible);
  }
  void SetButtonPanelVisible(bool visible) override {
    if (Form1) Form1->pCtrl.SetVisible(visible);
  }
  void SetUpdateButtonEnabled(bool enabled) override {
    if (Form1) Form1->bbFlash.SetEnabled(enabled);
  }
  void SetExitButtonEnabled(bool enabled) override {
    if (Form1) Form1->btnExit.SetEnabled(enabled);
  }

  // The start timer is Timer3 with its tag, and the run timer is Timer2, both on the form.
  void SetStartTimerEnabled(bool enabled) override {
    if (Form1) Form1->Timer3.SetEnabled(enabled);
  }
  void SetStartTimerTag(int tag) override {
    if (Form1) Form1->Timer3.SetTag(tag);
  }
  void SetRunTimerEnabled(bool enabled) override {
    if (Form1) Form1->Timer2.SetEnabled(enabled);
  }

  void SetWindowVisible(bool visible) override {
    if (Form1) Form1->SetVisible(visible);
  }
  void CloseWindow() override {
    if (Form1) Form1->Close();
  }
  // The border icons are read, changed only in the system-menu flag and written back, so the other
  // icons stay as they were.
  void SetSystemMenuPresent(bool present) override {
    if (!Form1) return;
    toolkit::BorderIconSet icons = Form1->BorderIcons();
    icons.systemMenu = present;
    Form1->SetBorderIcons(icons);
  }
};

// One instance for the whole program. Installing hands over its address, so repeated installs pass
// the same object.
FormFrontEnd g_formFrontEnd;

}  // namespace

void InstallFormFrontEnd() { ui::InstallFrontEnd(&g_formFrontEnd); }

}  // namespace kalibrex
