// What the drive and update code may do to the window, without knowing the window.
//
// The program on top (app/) installs a FrontEnd when it starts; the free functions below forward to it. Until
// one is installed every call does nothing and every query reads 0, so the drive and update units can run (and
// be tested) without a window.
#pragma once

#include <cstdint>
#include <string>

namespace kalibrex::ui {

enum class Icon { None, Information };

// Every entry is mandatory for an implementation; the null front end used before installation does nothing.
class FrontEnd {
 public:
  virtual ~FrontEnd() = default;

  // Handles pending window events (timers, clicks) before returning.
  virtual void ProcessMessages() = 0;
  // Asks the message loop to end; the caller returns at once.
  virtual void Terminate() = 0;
  // Modal box with an OK button; an empty caption means no caption of its own.
  virtual void ShowMessage(const std::string& text, const std::string& caption, Icon icon) = 0;
  // One line for a person at a terminal when there is no window (why a run ends, why a drive is left out); a
  // window shows nothing of it, its boxes say what they say.
  virtual void Notice(const std::string& text) = 0;

  // StatusBar1 and ProgressBar1.
  virtual void SetStatusText(const std::string& text) = 0;
  virtual int ProgressMin() = 0;
  virtual int ProgressMax() = 0;
  virtual int ProgressPosition() = 0;
  virtual void SetProgressMin(int value) = 0;
  virtual void SetProgressMax(int value) = 0;
  virtual void SetProgressPosition(int value) = 0;
  virtual void SetProgressEnabled(bool enabled) = 0;
  // `sent` of `count` chunks of the current download range are gone (0 when the range starts). A window shows
  // nothing of it: its progress bar counts the commit's seconds.
  virtual void ShowDownloadProgress(std::uint32_t sent, std::uint32_t count) = 0;

  // The drive list (cbDrv): one line per drive, line k for drive k.
  virtual void AddDriveLine(const std::string& text) = 0;
  virtual void SetDriveLine(int index, const std::string& text) = 0;
  virtual void SetSelectedDriveLine(int index) = 0;
  virtual int SelectedDriveLine() = 0;
  virtual void SetDriveListVisible(bool visible) = 0;
  // The panel with the Update and Exit buttons (pCtrl).
  virtual void SetButtonPanelVisible(bool visible) = 0;
  virtual void SetUpdateButtonEnabled(bool enabled) = 0;
  virtual void SetExitButtonEnabled(bool enabled) = 0;

  // Timer3 starts a silent run once selection is done; Timer2 ticks while a run goes on.
  virtual void SetStartTimerEnabled(bool enabled) = 0;
  virtual void SetStartTimerTag(int tag) = 0;
  virtual void SetRunTimerEnabled(bool enabled) = 0;

  virtual void SetWindowVisible(bool visible) = 0;
  virtual void CloseWindow() = 0;
  virtual void SetSystemMenuPresent(bool present) = 0;
};

// Installs the front end the calls below reach; nullptr goes back to the null front end. Not owned.
void InstallFrontEnd(FrontEnd* frontEnd);

void ProcessMessages();
void Terminate();
void ShowMessage(const std::string& text, const std::string& caption = "", Icon icon = Icon::None);
void Notice(const std::string& text);
void SetStatusText(const std::string& text);
int ProgressMin();
int ProgressMax();
int ProgressPosition();
void SetProgressMin(int value);
void SetProgressMax(int value);
void SetProgressPosition(int value);
void SetProgressEnabled(bool enabled);
void ShowDownloadProgress(std::uint32_t sent, std::uint32_t count);
void AddDriveLine(const std::string& text);
void SetDriveLine(int index, const std::string& text);
void SetSelectedDriveLine(int index);
int SelectedDriveLine();
void SetDriveListVisible(bool visible);
void SetButtonPanelVisible(bool visible);
void SetUpdateButtonEnabled(bool enabled);
void SetExitButtonEnabled(bool enabled);
void SetStartTimerEnabled(bool enabled);
void SetStartTimerTag(int tag);
void SetRunTimerEnabled(bool enabled);
void SetWindowVisible(bool visible);
void CloseWindow();
void SetSystemMenuPresent(bool present);

}  // namespace kalibrex::ui
