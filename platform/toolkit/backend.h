// The seam between the toolkit's controls and what shows them. One back-end per process.
//
// PORTING: a back-end provides every entry below. The controls already hold the new value when
// PropertyChanged or TimerChanged is called; the back-end only mirrors it. Events from the person at the
// window reach the system through the controls: ComboBox::UserSelect, Button::UserClick, Edit::UserClick,
// Form::UserClose, Timer::Fire (timers fire on the thread that runs the message loop).
#pragma once

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

#include "platform/toolkit/controls.h"

namespace kalibrex::toolkit {

enum class MessageIcon { None, Information, Warning, Error };
const char* MessageIconName(MessageIcon icon);

// The toolkit's exception class: what start-up catches and shows with the standard exception message.
class Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class Backend {
 public:
  virtual ~Backend() = default;
  // "headless", or the window back-end's name ("fltk", "win32").
  virtual const char* Name() const = 0;
  // May throw Error (for example when no display can be opened).
  virtual void Initialize() = 0;
  virtual void SetTitle(const std::string& title) = 0;
  // The form's controls and timers exist: build their widgets, hidden. Called once per form.
  virtual void FormRealized(Form& form) = 0;
  // A property of a realized control changed.
  virtual void PropertyChanged(Control& control, Property property) = 0;
  // A timer was enabled or disabled (or its interval changed).
  virtual void TimerChanged(Timer& timer) = 0;
  // Show the main form if asked, then dispatch events and timers until the application is terminated.
  // Returns at once when termination was requested before the loop started.
  virtual void RunMessageLoop(Form* mainForm, bool showMainForm) = 0;
  // Handle what is pending (events, due timers, repaints) and return.
  virtual void ProcessMessages() = 0;
  // A modal box with an OK button; returns when it has been acknowledged.
  virtual void ShowMessage(const std::string& text, const std::string& caption, MessageIcon icon) = 0;
  virtual void ShowException(const std::string& text) = 0;
  // The end of the message loop was requested (wake a loop that is waiting).
  virtual void TerminateRequested() = 0;
  // Optional: one line for a person at a terminal (why a run ends, why a drive is left out). A window has its
  // boxes, so the default shows nothing.
  virtual void Notice(const std::string& text) { (void)text; }
  // Optional: `done` of `total` chunks of a download range are sent (0 starts a range). A window has its own
  // progress bar, so the default shows nothing.
  virtual void WorkProgress(std::uint32_t done, std::uint32_t total) {
    (void)done;
    (void)total;
  }
};

// The back-end without a window, and the build's window back-end: FLTK on X11, Win32 on Windows (the build
// picks one). CreateWindowBackend returns nullptr in a build without one; WindowBackendName is then "".
std::unique_ptr<Backend> CreateHeadlessBackend();
std::unique_ptr<Backend> CreateWindowBackend();
const char* WindowBackendName();
// True when there may be a display for the window back-end to use (its Initialize has the last word).
bool DisplayAvailable();

}  // namespace kalibrex::toolkit
