/*
 * Forwards each free ui function to the installed FrontEnd. Until one is installed, a null front
 * end stands in, whose queries read 0 and whose actions do nothing. ShowMessage and Notice also
 * store their text as the run record's last message before forwarding. That message is therefore
 * there for the report whichever front end, or none, is installed.
 */
#include "frontend/ui_hooks.h"

#include "frontend/run_record.h"

namespace kalibrex::ui {

namespace {

// Used before any install and after InstallFrontEnd(nullptr); its SelectedDriveLine of 0 names the
// first drive line.
class NullFrontEnd final : public FrontEnd {
 public:
  void ProcessMessages() override {}
  void Terminate() override {}
  void ShowMessage(const std::string&, const std::string&, Icon) override {}
  void Notice(const std::string&) override {}
  void SetStatusText(const std::string&) override {}
  int ProgressMin() override { return 0; }
  int ProgressMax() override { return 0; }
  int ProgressPosition() override { return 0; }
  void SetProgressMin(int) override {}
  void SetProgressMax(int) override {}
  void SetProgressPosition(int) override {}
  void SetProgressEnabled(bool) override {}
  void ShowDownloadProgress(std::uint32_t, std::uint32_t) override {}
  void AddDriveLine(const std::string&) override {}
  void SetDriveLine(int, const std::string&) override {}
  void SetSelectedDriveLine(int) override {}
  int SelectedDriveLine() override { return 0; }
  void SetDriveListVisible(bool) override {}
  void SetButtonPanelVisible(bool) override {}
  void SetUpdateButtonEnabled(bool) override {}
  void SetExitButtonEnabled(bool) override {}
  void SetStartTimerEnabled(bool) override {}
  void SetStartTimerTag(int) override {}
  void SetRunTimerEnabled(bool) override {}
  void SetWindowVisible(bool) override {}
  void CloseWindow() override {}
  void SetSystemMenuPresent(bool) override {}
};

// Has static lifetime, so g_frontEnd always points at a live object and the forwards below need no
// null check.
NullFrontEnd g_nullFrontEnd;
FrontEnd* g_frontEnd = &g_nullFrontEnd;

}  // namespace

// The pointer is kept as given, so an installed front end must outlive its installation or be
// replaced first.
void InstallFrontEnd(FrontEnd* frontEnd) { g_frontEnd = frontEnd ? frontEnd : &g_nullFrontEnd; }

void ProcessMessages() { g_frontEnd->ProcessMessages(); }
void Terminate() { g_frontEnd->Terminate(); }
void ShowMessage(const std::string& text, const std::string& caption, Icon icon) {
  // Recorded before forwarding, so the text is kept even by the null front end; each call
  // overwrites the previous message.
  TheRunRecord().message = text;
  g_frontEnd->ShowMessage(text, caption, icon);
}
void Notice(const std::string& text) {
  // Same as ShowMessage: the line becomes the run record's last message even when no terminal or
  // window shows it.
  TheRunRecord().message = text;
  g_frontEnd->Notice(text);
}
// The remaining functions forward unchanged and keep no state of their own.
void SetStatusText(const std::string& text) { g_frontEnd->SetStatusText(text); }
// Under the null front end all three progress queries read 0, so a range computed from them is
// empty.
int ProgressMin() { return g_frontEnd->ProgressMin(); }
int ProgressMax() { return g_frontEnd->ProgressMax(); }
int ProgressPosition() { return g_frontEnd->ProgressPosition(); }
void SetProgressMin(int value) { g_frontEnd->SetProgressMin(value); }
void SetProgressMax(int value) { g_frontEnd->SetProgressMax(value); }
void SetProgressPosition(int value) { g_frontEnd->SetProgressPosition(value); }
void SetProgressEnabled(bool enabled) { g_frontEnd->SetProgressEnabled(enabled); }
void ShowDownloadProgress(std::uint32_t sent, std::uint32_t count) { g_frontEnd->ShowDownloadProgress(sent, count); }
void AddDriveLine(const std::string& text) { g_frontEnd->AddDriveLine(text); }
void SetDriveLine(int index, const std::string& text) { g_frontEnd->SetDriveLine(index, text); }
void SetSelectedDriveLine(int index) { g_frontEnd->SetSelectedDriveLine(index); }
// Reads 0 under the null front end, the same as a selected first line.
int SelectedDriveLine() { return g_frontEnd->SelectedDriveLine(); }
void SetDriveListVisible(bool visible) { g_frontEnd->SetDriveListVisible(visible); }
void SetButtonPanelVisible(bool visible) { g_frontEnd->SetButtonPanelVisible(visible); }
void SetUpdateButtonEnabled(bool enabled) { g_frontEnd->SetUpdateButtonEnabled(enabled); }
void SetExitButtonEnabled(bool enabled) { g_frontEnd->SetExitButtonEnabled(enabled); }
void SetStartTimerEnabled(bool enabled) { g_frontEnd->SetStartTimerEnabled(enabled); }
void SetStartTimerTag(int tag) { g_frontEnd->SetStartTimerTag(tag); }
void SetRunTimerEnabled(bool enabled) { g_frontEnd->SetRunTimerEnabled(enabled); }
void SetWindowVisible(bool visible) { g_frontEnd->SetWindowVisible(visible); }
void CloseWindow() { g_frontEnd->CloseWindow(); }
// Forwarded as given, with no check of the current state.
void SetSystemMenuPresent(bool present) { g_frontEnd->SetSystemMenuPresent(present); }

}  // namespace kalibrex::ui
