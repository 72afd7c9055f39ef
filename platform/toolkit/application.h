// The application object: back-end choice, title, main-form setting, message loop, terminate request, message
// processing, modal message boxes and the exception display.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "platform/toolkit/backend.h"

namespace kalibrex::toolkit {

class Application {
 public:
  static Application& Instance();

  // Chooses the back-end (KALIBREX_UI = headless, or the window back-end's name; else the window back-end when
  // a display is there, the terminal when not) and opens the UI log named by KALIBREX_UI_LOG. May throw Error.
  void Initialize();
  bool Initialized() const { return backend_ != nullptr; }
  Backend& GetBackend();

  const std::string& Title() const { return title_; }
  void SetTitle(const std::string& title);
  bool ShowMainForm() const { return showMainForm_; }
  void SetShowMainForm(bool show) { showMainForm_ = show; }

  void SetMainForm(Form* form) { mainForm_ = form; }
  Form* MainForm() const { return mainForm_; }

  // Runs until Terminate has been called; returns at once when it already was.
  void Run();
  void ProcessMessages();
  void Terminate();
  bool Terminated() const { return terminated_; }

  // A modal box with an OK button; an empty caption means the box has no caption of its own.
  void MessageBox(const std::string& text, const std::string& caption = "", MessageIcon icon = MessageIcon::None);
  void ShowException(const std::string& text);
  // A line for the terminal when there is no window (logged as a "notice" event either way).
  void Notice(const std::string& text);
  // Progress of a download range, for a back-end that has nothing else to show it with.
  void ShowWorkProgress(std::uint32_t done, std::uint32_t total);

  // What the program does on a stop request from outside (given the signal's number) and when the window's
  // display goes away (the back-end then goes on without a window).
  void SetOutsideEventHandlers(std::function<void(int)> onStop, std::function<void()> onDisplayLost);
  // For the back-ends' loops: hand a stop request that has arrived to the program.
  void HandleStopRequest();
  // For a window back-end whose display has gone: it now carries on without a window.
  void HandleDisplayLost();
  // The session ends whatever the program answered (Windows: a forced shutdown or log-off); the process may be
  // ended as soon as the back-end returns. Runs the handler, once.
  void SetSessionEndHandler(std::function<void()> handler) { sessionEnd_ = std::move(handler); }
  void SessionEnding() {
    if (auto handler = std::move(sessionEnd_)) handler();
    sessionEnd_ = nullptr;
  }

  // Tests: use this back-end (Initialize then keeps it) and start from a clean state.
  void SetBackendForTests(std::unique_ptr<Backend> backend);
  void ResetForTests();

 private:
  std::unique_ptr<Backend> backend_;
  std::string title_;
  bool showMainForm_ = true;
  bool terminated_ = false;
  Form* mainForm_ = nullptr;
  std::function<void(int)> onStop_;
  std::function<void()> onDisplayLost_;
  std::function<void()> sessionEnd_;
};

}  // namespace kalibrex::toolkit
