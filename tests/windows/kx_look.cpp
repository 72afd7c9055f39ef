// kx-look: looks at the windows of the program under test from outside, on the same desktop, the way the
// person at the screen would, and prints what it finds as one JSON object.
//
//   kx-look form CAPTION WAIT_MS             the form: title, frame, client size, owner, every child control
//   kx-look application TITLE                the application window: found, visible, minimised; the foreground
//   kx-look box WAIT_MS                      the open message box: caption, text, icon; then presses OK
//   kx-look click CAPTION CONTROL_ID         presses a button of the form
//   kx-look minimize CAPTION                 the form's Minimise command
//   kx-look endsession TITLE [force]         asks the application window whether the session may end (as a
//                                            shutdown does), then says it does not, or with "force" that it
//                                            ends all the same: {"allowed":...}
//   kx-look pose TITLE                       shows a window of another program's class with that title, prints
//                                            {"posing":...} once it shows, and keeps it until its input ends
//
// Exit code 0 when the window was there, 1 when it did not come within the wait, 2 for a usage error.
#include <windows.h>
// windows.h first: commctrl.h relies on it.
#include <commctrl.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// A bound for an answer from the program's window; a busy machine makes the answer slow, not wrong.
constexpr UINT kAnswerWaitMs = 30000;
constexpr int kMessageTextId = 0xFFFF;  // the static that holds a message box's text
constexpr int kMessageIconId = 0x0440;  // the static that holds its icon

std::string Json(const std::string& text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c < 0x20 || c >= 0x7F) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
      out += escaped;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

const char* Bool(bool value) { return value ? "true" : "false"; }

// The text of a window of another process: WM_GETTEXT is carried across, GetWindowText is not for controls.
std::string TextOf(HWND window) {
  char buffer[1024] = {};
  DWORD_PTR copied = 0;
  if (!SendMessageTimeoutA(window, WM_GETTEXT, sizeof buffer, reinterpret_cast<LPARAM>(buffer), SMTO_ABORTIFHUNG,
                           kAnswerWaitMs, &copied)) {
    return std::string();
  }
  return std::string(buffer, std::strlen(buffer));
}

std::string ClassOf(HWND window) {
  char name[128] = {};
  GetClassNameA(window, name, sizeof name);
  return name;
}

bool OwnStyle(HWND window, LONG bit) { return (GetWindowLongA(window, GWL_STYLE) & bit) != 0; }

struct Search {
  std::string caption;
  std::string windowClass;
  HWND found = nullptr;
};

BOOL CALLBACK MatchTopLevel(HWND window, LPARAM data) {
  auto* search = reinterpret_cast<Search*>(data);
  if (!IsWindowVisible(window)) return TRUE;
  if (!search->windowClass.empty() && ClassOf(window) != search->windowClass) return TRUE;
  char title[512] = {};
  GetWindowTextA(window, title, sizeof title);
  if (!search->caption.empty() && search->caption != title) return TRUE;
  search->found = window;
  return FALSE;
}

HWND WaitForWindow(const std::string& caption, const std::string& windowClass, DWORD waitMs) {
  const DWORD start = GetTickCount();
  for (;;) {
    Search search{caption, windowClass, nullptr};
    EnumWindows(MatchTopLevel, reinterpret_cast<LPARAM>(&search));
    if (search.found) return search.found;
    if (GetTickCount() - start >= waitMs) return nullptr;
    Sleep(50);
  }
}

std::string RectJson(const RECT& r) {
  char text[96];
  std::snprintf(text, sizeof text, "[%ld,%ld,%ld,%ld]", r.left, r.top, r.right - r.left, r.bottom - r.top);
  return text;
}

BOOL CALLBACK CollectChild(HWND window, LPARAM data) {
  reinterpret_cast<std::vector<HWND>*>(data)->push_back(window);
  return TRUE;
}

std::string ControlJson(HWND control) {
  RECT box;
  GetWindowRect(control, &box);
  HWND parent = GetParent(control);
  MapWindowPoints(nullptr, parent, reinterpret_cast<POINT*>(&box), 2);
  const std::string windowClass = ClassOf(control);
  const int parentId = OwnStyle(parent, WS_CHILD) ? GetDlgCtrlID(parent) : 0;  // 0: the form itself
  std::string json = "{\"id\":" + std::to_string(GetDlgCtrlID(control)) + ",\"parent_id\":" + std::to_string(parentId) +
                     ",\"class\":" + Json(windowClass) + ",\"text\":" + Json(TextOf(control)) +
                     ",\"rect\":" + RectJson(box) + ",\"visible\":" + Bool(OwnStyle(control, WS_VISIBLE)) +
                     ",\"enabled\":" + Bool(IsWindowEnabled(control));
  if (_stricmp(windowClass.c_str(), "msctls_progress32") == 0) {
    json += ",\"position\":" + std::to_string(SendMessageA(control, PBM_GETPOS, 0, 0));
  }
  if (_stricmp(windowClass.c_str(), "ComboBox") == 0) {
    json += ",\"lines\":" + std::to_string(SendMessageA(control, CB_GETCOUNT, 0, 0)) +
            ",\"selected\":" + std::to_string(SendMessageA(control, CB_GETCURSEL, 0, 0));
  }
  return json + "}";
}

int Form(const std::string& caption, DWORD waitMs) {
  HWND form = WaitForWindow(caption, "", waitMs);
  if (!form) return 1;
  RECT client, outer;
  GetClientRect(form, &client);
  GetWindowRect(form, &outer);
  char owner[256] = {};
  if (HWND ownerWindow = GetWindow(form, GW_OWNER)) GetWindowTextA(ownerWindow, owner, sizeof owner);
  std::vector<HWND> children;
  EnumChildWindows(form, CollectChild, reinterpret_cast<LPARAM>(&children));
  std::string controls;
  for (HWND child : children) controls += (controls.empty() ? "" : ",") + ControlJson(child);
  const LONG exStyle = GetWindowLongA(form, GWL_EXSTYLE);
  std::printf(
      "{\"title\":%s,\"owner\":%s,\"client\":[%ld,%ld],\"window\":%s,\"system_menu\":%s,\"minimize_box\":%s,"
      "\"maximize_box\":%s,\"sizable\":%s,\"topmost\":%s,\"enabled\":%s,\"controls\":[%s]}\n",
      Json(caption).c_str(), Json(owner).c_str(), client.right - client.left, client.bottom - client.top,
      RectJson(outer).c_str(), Bool(OwnStyle(form, WS_SYSMENU)), Bool(OwnStyle(form, WS_MINIMIZEBOX)),
      Bool(OwnStyle(form, WS_MAXIMIZEBOX)), Bool(OwnStyle(form, WS_THICKFRAME)), Bool(exStyle & WS_EX_TOPMOST),
      Bool(IsWindowEnabled(form)), controls.c_str());
  return 0;
}

int Application(const std::string& title) {
  HWND application = FindWindowA(nullptr, title.c_str());
  char foreground[512] = {};
  if (HWND active = GetForegroundWindow()) GetWindowTextA(active, foreground, sizeof foreground);
  std::printf("{\"found\":%s,\"visible\":%s,\"iconic\":%s,\"foreground\":%s}\n", Bool(application),
              Bool(application && IsWindowVisible(application)), Bool(application && IsIconic(application)),
              Json(foreground).c_str());
  return application ? 0 : 1;
}

int Box(DWORD waitMs) {
  HWND box = WaitForWindow("", "#32770", waitMs);
  if (!box) return 1;
  char caption[512] = {};
  GetWindowTextA(box, caption, sizeof caption);
  HWND text = GetDlgItem(box, kMessageTextId);
  HWND icon = GetDlgItem(box, kMessageIconId);
  char owner[512] = {};
  if (HWND ownerWindow = GetWindow(box, GW_OWNER)) GetWindowTextA(ownerWindow, owner, sizeof owner);
  std::printf("{\"caption\":%s,\"text\":%s,\"icon\":%s,\"owner\":%s}\n", Json(caption).c_str(),
              Json(text ? TextOf(text) : "").c_str(), Bool(icon && SendMessageA(icon, STM_GETICON, 0, 0) != 0),
              Json(owner).c_str());
  std::fflush(stdout);
  // As a click on OK: posted, since the program goes on with its work before it answers. The box is gone
  // before this returns, so that a next look finds the next box.
  PostMessageA(box, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), reinterpret_cast<LPARAM>(GetDlgItem(box, IDOK)));
  const DWORD start = GetTickCount();
  while (IsWindow(box) && GetTickCount() - start < kAnswerWaitMs) Sleep(20);
  return IsWindow(box) ? 1 : 0;
}

int Click(const std::string& caption, int id) {
  HWND form = WaitForWindow(caption, "", kAnswerWaitMs);
  if (!form) return 1;
  std::vector<HWND> children;
  EnumChildWindows(form, CollectChild, reinterpret_cast<LPARAM>(&children));
  for (HWND child : children) {
    if (GetDlgCtrlID(child) != id) continue;
    // Posted: the click's handler may run the whole update before it returns.
    PostMessageA(child, BM_CLICK, 0, 0);
    std::printf("{\"clicked\":%d}\n", id);
    return 0;
  }
  return 1;
}

int Minimize(const std::string& caption) {
  HWND form = WaitForWindow(caption, "", kAnswerWaitMs);
  if (!form) return 1;
  DWORD_PTR ignored = 0;
  SendMessageTimeoutA(form, WM_SYSCOMMAND, SC_MINIMIZE, 0, SMTO_ABORTIFHUNG, kAnswerWaitMs, &ignored);
  std::printf("{\"minimized\":%s}\n", Bool(!IsWindowVisible(form)));
  return 0;
}

int EndSession(const std::string& title, bool force) {
  HWND application = FindWindowA("KalibrexApplication", title.c_str());
  if (!application) return 1;
  DWORD_PTR answer = TRUE;
  if (!SendMessageTimeoutA(application, WM_QUERYENDSESSION, 0, ENDSESSION_LOGOFF, SMTO_ABORTIFHUNG, kAnswerWaitMs,
                           &answer)) {
    return 1;
  }
  DWORD_PTR ignored = 0;
  SendMessageTimeoutA(application, WM_ENDSESSION, force ? TRUE : FALSE, ENDSESSION_LOGOFF, SMTO_ABORTIFHUNG,
                      kAnswerWaitMs, &ignored);
  std::printf("{\"allowed\":%s}\n", Bool(answer != FALSE));
  return 0;
}

constexpr DWORD kLongestPoseMs = 300000;  // a test that forgets the poser does not leave it behind for long

DWORD WINAPI EndPoseAtEndOfInput(LPVOID mainThread) {
  char buffer[64];
  DWORD got = 0;
  while (ReadFile(GetStdHandle(STD_INPUT_HANDLE), buffer, sizeof buffer, &got, nullptr) && got != 0) {
  }
  PostThreadMessageA(static_cast<DWORD>(reinterpret_cast<std::uintptr_t>(mainThread)), WM_QUIT, 0, 0);
  return 0;
}

int Pose(const std::string& title) {
  WNDCLASSA windowClass{};
  windowClass.lpfnWndProc = DefWindowProcA;
  windowClass.hInstance = GetModuleHandleA(nullptr);
  windowClass.lpszClassName = "CabinetWClass";  // as a folder window of Explorer
  RegisterClassA(&windowClass);
  HWND window = CreateWindowExA(0, windowClass.lpszClassName, title.c_str(), WS_OVERLAPPEDWINDOW | WS_VISIBLE, 10, 10,
                                300, 200, nullptr, nullptr, windowClass.hInstance, nullptr);
  if (!window) return 1;
  std::printf("{\"posing\":%s}\n", Json(title).c_str());
  std::fflush(stdout);
  const auto mainThread = reinterpret_cast<LPVOID>(static_cast<std::uintptr_t>(GetCurrentThreadId()));
  CloseHandle(CreateThread(nullptr, 0, EndPoseAtEndOfInput, mainThread, 0, nullptr));
  SetTimer(nullptr, 0, kLongestPoseMs, nullptr);
  MSG message;
  while (GetMessageA(&message, nullptr, 0, 0) > 0 && message.message != WM_TIMER) DispatchMessageA(&message);
  DestroyWindow(window);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string command = argc > 1 ? argv[1] : "";
  int code = 2;
  if (command == "form" && argc == 4) code = Form(argv[2], std::strtoul(argv[3], nullptr, 10));
  if (command == "application" && argc == 3) code = Application(argv[2]);
  if (command == "box" && argc == 3) code = Box(std::strtoul(argv[2], nullptr, 10));
  if (command == "click" && argc == 4) code = Click(argv[2], std::atoi(argv[3]));
  if (command == "minimize" && argc == 3) code = Minimize(argv[2]);
  if (command == "pose" && argc == 3) code = Pose(argv[2]);
  if (command == "endsession" && (argc == 3 || (argc == 4 && std::string(argv[3]) == "force"))) {
    code = EndSession(argv[2], argc == 4);
  }
  if (code == 2) std::fprintf(stderr, "usage: see the comment at the top of kx_look.cpp\n");
  std::fflush(stdout);
  return code;
}
