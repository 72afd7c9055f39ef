// The back-end with native windows: the application window that carries the title, the form's window with
// common controls, timers from SetTimer, MessageBoxA. Everything here runs on the thread that runs the message
// loop; the program's worker thread never touches a window.
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <string>

#include "platform/os/application_window.h"
#include "platform/os/session_end_windows.h"
#include "platform/toolkit/application.h"
#include "platform/toolkit/backend.h"
#include "platform/toolkit/win32/win32_api.h"
#include "platform/toolkit/win32/win32_form.h"

namespace kalibrex::toolkit {

namespace {

constexpr const char* kApplicationClass = os::kApplicationWindowClass;

// The back-end's state for one timer; its number is the SetTimer identifier.
struct TimerSlot {
  Timer* timer = nullptr;
  UINT_PTR id = 0;
  std::uint32_t intervalMs = 0;
  bool scheduled = false;
  bool firing = false;
};

void FlushOutput() {
  std::fflush(stdout);
  std::fflush(stderr);
}

class Win32Backend : public Backend {
 public:
  ~Win32Backend() override {
    if (application_) {
      for (auto& [timer, slot] : slots_) {
        if (slot->scheduled) KillTimer(application_, slot->id);
      }
      SetWindowLongPtrA(application_, GWLP_USERDATA, 0);
    }
  }

  const char* Name() const override { return "win32"; }

  void Initialize() override {
    if (application_) return;
    INITCOMMONCONTROLSEX controls{sizeof(INITCOMMONCONTROLSEX), ICC_PROGRESS_CLASS | ICC_BAR_CLASSES};
    InitCommonControlsEx(&controls);
    RegisterApplicationClass();
    // Asked before most other programs whether the session may end, so that a flash in progress is heard.
    SetProcessShutdownParameters(0x3FF, 0);
    // The application window: never shown except as the minimised program. It carries the title that a later
    // start looks for, and owns the forms.
    application_ =
        CreateWindowExA(0, kApplicationClass, title_.c_str(), WS_POPUP | WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX, 0, 0,
                        0, 0, nullptr, nullptr, GetModuleHandleA(nullptr), nullptr);
    if (!application_) {
      const DWORD error = GetLastError();
      throw Error("No window can be made (CreateWindowEx failed, error " + std::to_string(error) +
                  "): there is no display to show one on. Set KALIBREX_UI=headless to run without a window.");
    }
    SetWindowLongPtrA(application_, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
  }

  void SetTitle(const std::string& title) override {
    title_ = title;
    if (application_) SetWindowTextA(application_, title.c_str());
  }

  void FormRealized(Form& form) override {
    if (!win32::BuildFormWindow(form, application_)) {
      throw Error("The window \"" + form.Name() + "\" cannot be made (error " + std::to_string(GetLastError()) + ").");
    }
    win32::LogLayout(form);
    if (form.Visible()) win32::MirrorProperty(form, Property::Visible);
    for (Timer* timer : form.Timers()) TimerChanged(*timer);
  }

  void PropertyChanged(Control& control, Property property) override { win32::MirrorProperty(control, property); }

  void TimerChanged(Timer& timer) override {
    if (!application_) return;
    TimerSlot& slot = SlotOf(timer);
    const bool run = timer.Enabled() && timer.Interval() > 0;
    // Enabling a running timer again does not start its interval afresh.
    if (run && slot.scheduled && slot.intervalMs == timer.Interval()) return;
    if (slot.scheduled) KillTimer(application_, slot.id);
    slot.scheduled = run && SetTimer(application_, slot.id, timer.Interval(), nullptr) != 0;
    slot.intervalMs = timer.Interval();
  }

  void RunMessageLoop(Form* mainForm, bool showMainForm) override {
    Application& app = Application::Instance();
    if (app.Terminated()) return;
    if (mainForm && showMainForm) mainForm->SetVisible(true);
    MSG message;
    while (!app.Terminated() && GetMessageA(&message, nullptr, 0, 0) > 0) Dispatch(message);
  }

  void ProcessMessages() override {
    MSG message;
    while (PeekMessageA(&message, nullptr, 0, 0, PM_REMOVE)) {
      if (message.message == WM_QUIT) {
        PostQuitMessage(static_cast<int>(message.wParam));  // left for the outer loop
        return;
      }
      Dispatch(message);
    }
  }

  void ShowMessage(const std::string& text, const std::string& caption, MessageIcon icon) override {
    FlushOutput();
    MessageBoxA(BoxOwner(), text.c_str(), caption.empty() ? title_.c_str() : caption.c_str(), MB_OK | IconFlag(icon));
  }

  void ShowException(const std::string& text) override {
    std::fprintf(stderr, "%s\n", text.c_str());
    FlushOutput();
    MessageBoxA(BoxOwner(), text.c_str(), title_.c_str(), MB_OK | MB_ICONERROR);
  }

  void TerminateRequested() override {
    // Wakes a loop waiting in GetMessage, so that it sees the request.
    if (application_) PostMessageA(application_, WM_NULL, 0, 0);
  }

 private:
  static void RegisterApplicationClass() {
    static const bool registered = [] {
      WNDCLASSEXA windowClass{};
      windowClass.cbSize = sizeof windowClass;
      windowClass.lpfnWndProc = ApplicationProc;
      windowClass.hInstance = GetModuleHandleA(nullptr);
      windowClass.hIcon = win32::ProgramIcon();
      windowClass.hCursor = LoadCursor(nullptr, IDC_ARROW);
      windowClass.lpszClassName = kApplicationClass;
      return RegisterClassExA(&windowClass) != 0;
    }();
    (void)registered;
  }

  static LRESULT CALLBACK ApplicationProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    auto* self = reinterpret_cast<Win32Backend*>(GetWindowLongPtrA(window, GWLP_USERDATA));
    if (self) {
      switch (message) {
        case WM_TIMER: self->OnTimer(wParam); return 0;
        case WM_SIZE:
          // The minimised program was restored (from the task bar, or by a later start): the application
          // window goes back out of sight and the main form comes back.
          if (wParam == SIZE_RESTORED && IsWindowVisible(window)) {
            ShowWindow(window, SW_HIDE);
            if (Form* mainForm = Application::Instance().MainForm()) win32::RestoreFromOwner(*mainForm);
          }
          return 0;
        case WM_QUERYENDSESSION: return self->MayEndSession() ? TRUE : FALSE;
        case WM_ENDSESSION:
          self->ForgetEndSessionReason();
          if (wParam) Application::Instance().SessionEnding();
          return 0;
        case WM_CLOSE:
          // Close from the minimised program's task-bar menu: the main form's close, with its rules.
          if (Form* mainForm = Application::Instance().MainForm()) mainForm->UserClose();
          return 0;
        default: break;
      }
    }
    return DefWindowProcA(window, message, wParam, lParam);
  }

  // Shutdown and log-off wait for no program: while a drive is being written, decline with a reason that
  // Windows shows to whoever ends the session.
  bool MayEndSession() {
    std::string reason;
    if (!os::SessionEndDeclined(reason)) {
      ForgetEndSessionReason();
      return true;
    }
    const int length = MultiByteToWideChar(CP_ACP, 0, reason.c_str(), -1, nullptr, 0);
    std::wstring wide(length > 0 ? static_cast<std::size_t>(length) : 1, L'\0');
    if (length > 0) MultiByteToWideChar(CP_ACP, 0, reason.c_str(), -1, wide.data(), length);
    reasonShown_ = ShutdownBlockReasonCreate(application_, wide.c_str()) != 0;
    return false;
  }

  void ForgetEndSessionReason() {
    if (reasonShown_) ShutdownBlockReasonDestroy(application_);
    reasonShown_ = false;
  }

  void OnTimer(WPARAM id) {
    for (auto& [timer, slot] : slots_) {
      if (slot->id != id) continue;
      // A handler that processes messages lets the other timers tick, but never itself again before it has
      // returned.
      if (slot->firing) return;
      slot->firing = true;
      timer->Fire();
      slot->firing = false;
      return;
    }
  }

  static void Dispatch(MSG& message) {
    // Tab and the arrow keys move between the controls of a form, as in a dialog.
    if (HWND form = win32::FormWindowOf(message.hwnd); form && IsDialogMessageA(form, &message)) return;
    TranslateMessage(&message);
    DispatchMessageA(&message);
  }

  // A box belongs to the main form while it shows, so that it stays above it; else to the application window.
  HWND BoxOwner() const {
    Form* mainForm = Application::Instance().MainForm();
    HWND form = mainForm ? static_cast<HWND>(mainForm->widget) : nullptr;
    if (form && IsWindowVisible(form)) return form;
    return application_;
  }

  static UINT IconFlag(MessageIcon icon) {
    switch (icon) {
      case MessageIcon::Information: return MB_ICONINFORMATION;
      case MessageIcon::Warning: return MB_ICONWARNING;
      case MessageIcon::Error: return MB_ICONERROR;
      case MessageIcon::None: return 0;
    }
    return 0;
  }

  TimerSlot& SlotOf(Timer& timer) {
    std::unique_ptr<TimerSlot>& slot = slots_[&timer];
    if (!slot) {
      slot = std::make_unique<TimerSlot>();
      slot->timer = &timer;
      slot->id = nextTimerId_++;
    }
    return *slot;
  }

  HWND application_ = nullptr;
  bool reasonShown_ = false;
  std::string title_;
  std::map<Timer*, std::unique_ptr<TimerSlot>> slots_;
  UINT_PTR nextTimerId_ = 1;
};

}  // namespace

std::unique_ptr<Backend> CreateWindowBackend() { return std::make_unique<Win32Backend>(); }

const char* WindowBackendName() { return "win32"; }

// Windows always has a desktop to show windows on; where it has none (Wine without a display), the back-end's
// Initialize says so and the program goes on without a window.
bool DisplayAvailable() { return true; }

}  // namespace kalibrex::toolkit
