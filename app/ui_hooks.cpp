/*
 * Routes status and progress calls to Form1's status bar and progress bar. While Form1 is null,
 * the setters do nothing and the getters return 0. Download progress and message boxes go to the
 * application object, so they work even without a form.
 */
#include "app/ui_hooks.h"

#include "app/main_form.h"
#include "platform/toolkit/application.h"

namespace kalibrex::ui {

void ProcessMessages() { toolkit::Application::Instance().ProcessMessages(); }

void SetStatusText(const std::string& text) {
  if (Form1) Form1->StatusBar1.SetSimpleText(text);
}

int ProgressMin() { return Form1 ? Form1->ProgressBar1.Min() : 0; }
int ProgressMax() { return Form1 ? Form1->ProgressBar1.Max() : 0; }
int ProgressPosition() { return Form1 ? Form1->ProgressBar1.Position() : 0; }

void SetProgressMin(int value) {
  if (Form1) Form1->ProgressBar1.SetMin(value);
}

void SetProgressMax(int value) {
  if (Form1) Form1->ProgressBar1.SetMax(value);
}

void SetProgressPosition(int value) {
  if (Form1) Form1->ProgressBar1.SetPosition(value);
}

void SetProgressEnabled(bool enabled) {
  if (Form1) Form1->ProgressBar1.SetEnabled(enabled);
}

void ShowDownloadProgress(std::uint32_t sent, std::uint32_t count) {
  toolkit::Application::Instance().ShowWorkProgress(sent, count);
}

void ShowMessage(const std::string& text, const std::string& caption, Icon icon) {
  // Only Information maps to a toolkit icon; every other value shows none.
  toolkit::Application::Instance().MessageBox(
      text, caption, icon == Icon::Information ? toolkit::MessageIcon::Information : toolkit::MessageIcon::None);
}

}  // namespace kalibrex::ui
