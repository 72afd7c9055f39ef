// The platform services on Windows: kernel threads, GetVersionExA and GetSystemDirectoryA, the ASPI layer loaded
// by full path, real paths, and the single instance (a named mutex; the running copy's window found by class
// and title).
#include <fcntl.h>
#include <io.h>
#include <process.h>
#include <windows.h>
// The header's names are ours; these macros would rename them wherever it is read after windows.h.
#undef LoadLibrary
#undef GetSystemDirectory

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>

#include "platform/os/application_window.h"
#include "platform/os/os.h"

namespace kalibrex::os {

// ---- worker thread ----

struct WorkerThread::State {
  HANDLE thread = nullptr;
  std::function<void()> routine;
};

namespace {

unsigned __stdcall RunWorkerRoutine(void* routine) {
  (*static_cast<std::function<void()>*>(routine))();
  return 0;
}

}  // namespace

WorkerThread::WorkerThread() : state_(std::make_shared<State>()) {}

WorkerThread::~WorkerThread() { Close(); }

bool WorkerThread::Start(std::function<void()> routine) {
  if (state_->thread) return false;
  state_->routine = std::move(routine);
  // The C runtime's own thread start, so that the routine may use the runtime like any other thread.
  const std::uintptr_t handle = _beginthreadex(nullptr, 0, RunWorkerRoutine, &state_->routine, 0, nullptr);
  state_->thread = reinterpret_cast<HANDLE>(handle);
  return state_->thread != nullptr;
}

bool WorkerThread::WaitFor(std::uint32_t ms) {
  return state_->thread && WaitForSingleObject(state_->thread, ms) == WAIT_OBJECT_0;
}

void WorkerThread::Close() {
  if (!state_->thread) return;
  // The routine refers to this object's state: it must have ended before the state goes.
  WaitForSingleObject(state_->thread, INFINITE);
  CloseHandle(state_->thread);
  state_->thread = nullptr;
}

// ---- environment ----

std::string Environment(const char* name) {
  char small[256];
  const DWORD needed = GetEnvironmentVariableA(name, small, sizeof small);
  if (needed == 0) return std::string();
  if (needed < sizeof small) return std::string(small, needed);
  std::string value(needed, '\0');
  const DWORD got = GetEnvironmentVariableA(name, value.data(), needed);
  value.resize(got < needed ? got : 0);
  return value;
}

// ---- libraries ----

namespace {

std::string ExecutableDirectory() {
  char path[MAX_PATH];
  const DWORD length = GetModuleFileNameA(nullptr, path, MAX_PATH);
  if (length == 0 || length >= MAX_PATH) return std::string();
  std::string directory(path, length);
  const auto cut = directory.find_last_of("\\/");
  return cut == std::string::npos ? std::string() : directory.substr(0, cut);
}

bool HasDriveRoot(const std::string& path) {
  return path.size() >= 3 && std::isalpha(static_cast<unsigned char>(path[0])) && path[1] == ':' &&
         (path[2] == '\\' || path[2] == '/');
}

// The loader's own search list starts with the current directory for the libraries a layer pulls in; take it
// out. Looked up by name: systems before XP SP1 lack the call and have nothing to take out this way.
void LeaveCurrentDirectoryOutOfSearch() {
  using SetDllDirectoryFn = BOOL(WINAPI*)(LPCSTR);
  static const bool done = [] {
    HMODULE kernel = GetModuleHandleA("kernel32.dll");
    auto setDllDirectory =
        kernel
            ? reinterpret_cast<SetDllDirectoryFn>(reinterpret_cast<void*>(::GetProcAddress(kernel, "SetDllDirectoryA")))
            : nullptr;
    return setDllDirectory && setDllDirectory("");
  }();
  (void)done;
}

}  // namespace

namespace {

bool g_useSimulatedLayer = false;

}  // namespace

std::string SimulatedLayerPath() {
  const std::string exeDir = ExecutableDirectory();
  if (exeDir.empty()) return std::string();
  const std::string path = exeDir + "\\sim\\wnaspi32.dll";
  return GetFileAttributesA(path.c_str()) == INVALID_FILE_ATTRIBUTES ? std::string() : path;
}

void UseSimulatedLayer() { g_useSimulatedLayer = true; }

std::string MapLibraryPath(const std::string& path) {
  if (path.empty()) return std::string();
  if (g_useSimulatedLayer) return SimulatedLayerPath();
  if (HasDriveRoot(path)) return path;
  // UNC names and paths from the root of whatever drive is current are not ours to load.
  if (path[0] == '\\' || path[0] == '/' || (path.size() >= 2 && path[1] == ':')) return std::string();
  // A relative name means the executable's folder, never the current directory: a folder a user starts the
  // program from must not be able to plant code into a program that runs as administrator.
  std::string rest = path;
  while (rest.rfind(".\\", 0) == 0 || rest.rfind("./", 0) == 0) rest.erase(0, 2);
  const std::string exeDir = ExecutableDirectory();
  if (exeDir.empty() || rest.empty()) return std::string();
  return exeDir + "\\" + rest;
}

namespace {

std::string g_libraryError;

// One line on stderr, kept for the run report: a windowed program has no stderr a user can read.
void ReportLibraryProblem(const std::string& line) {
  g_libraryError = line;
  std::fprintf(stderr, "kalibrex: %s\n", line.c_str());
}

}  // namespace

std::string LastLibraryError() { return g_libraryError; }

void* LoadLibrary(const std::string& path) {
  g_libraryError.clear();
  const std::string target = MapLibraryPath(path);
  if (target.empty()) {
    ReportLibraryProblem("no drive layer for \"" + path + "\"");
    return nullptr;
  }
  LeaveCurrentDirectoryOutOfSearch();
  // With a full path and the altered search order the layer's own dependencies come from its folder too.
  HMODULE library = LoadLibraryExA(target.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  if (!library) {
    ReportLibraryProblem("cannot load the drive layer " + target + " (error " + std::to_string(GetLastError()) + ")");
    return nullptr;
  }
  if (!::GetProcAddress(library, "GetASPI32SupportInfo") || !::GetProcAddress(library, "SendASPI32Command")) {
    ReportLibraryProblem("the drive layer " + target + " cannot be used: it lacks GetASPI32SupportInfo or " +
                         "SendASPI32Command");
  }
  // The layer may keep threads of its own. Unloading it would run its clean-up under the loader lock, which
  // those threads need in order to end: pinned, its release is only a count.
  HMODULE pinned = nullptr;
  GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_PIN,
                     reinterpret_cast<LPCSTR>(library), &pinned);
  return library;
}

void* GetProcAddress(void* library, const char* name) {
  if (!library) return nullptr;
  return reinterpret_cast<void*>(::GetProcAddress(static_cast<HMODULE>(library), name));
}

void FreeLibrary(void* library) {
  if (library) ::FreeLibrary(static_cast<HMODULE>(library));
}

OsVersion GetVersion() {
  OSVERSIONINFOA info;
  std::memset(&info, 0, sizeof info);
  info.dwOSVersionInfoSize = sizeof info;  // 148: the record without the service-pack fields
  if (!GetVersionExA(&info)) return OsVersion{};
  return OsVersion{info.dwMajorVersion, info.dwMinorVersion};
}

std::string GetSystemDirectory() {
  char buffer[256];
  const UINT length = GetSystemDirectoryA(buffer, sizeof buffer);
  if (length == 0 || length >= sizeof buffer) return std::string();
  return std::string(buffer, length);
}

// ---- paths and directories ----

std::string MapWindowsPath(const std::string& path) { return path; }

bool DirectoryExists(const std::string& path) {
  const DWORD attributes = GetFileAttributesA(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

bool ForceDirectories(const std::string& path) {
  std::string directory = path;
  while (directory.size() > 3 && (directory.back() == '\\' || directory.back() == '/')) directory.pop_back();
  if (directory.empty() || DirectoryExists(directory)) return !directory.empty();
  const auto cut = directory.find_last_of("\\/");
  if (cut != std::string::npos && cut > 0) {
    const std::string parent = directory.substr(0, cut + (cut == 2 && directory[1] == ':' ? 1 : 0));
    if (parent != directory && !ForceDirectories(parent)) return false;
  }
  CreateDirectoryA(directory.c_str(), nullptr);
  return DirectoryExists(directory);
}

// ---- files others may have planted ----

namespace {

const char* WhatIsThere(DWORD attributes) {
  if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) return "a link";
  if (attributes & FILE_ATTRIBUTE_DIRECTORY) return "a directory";
  if (attributes & FILE_ATTRIBUTE_DEVICE) return "a device";
  return "not a regular file";
}

// The first folder on the way to `path` (a full path from a drive root) that is a reparse point: a junction or a
// link planted in a folder that standard users may create (c:\kv, c:\kv\bin) would redirect where an elevated
// program creates and empties its file. Empty when there is none.
std::string LinkOnTheWay(const std::string& path) {
  if (!HasDriveRoot(path)) return std::string();
  for (std::size_t cut = path.find_first_of("\\/", 3); cut != std::string::npos;
       cut = path.find_first_of("\\/", cut + 1)) {
    const std::string folder = path.substr(0, cut);
    const DWORD attributes = GetFileAttributesA(folder.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT)) return folder;
  }
  return std::string();
}

// Whether the open file is the one named, reached through no link: a folder swapped for a junction between the
// look and the open shows in the name the system gives the handle.
bool ReachedDirectly(HANDLE handle, const std::string& path) {
  if (!HasDriveRoot(path)) return true;
  char full[MAX_PATH] = {};
  char reached[MAX_PATH + 8] = {};
  const DWORD fullLength = GetFullPathNameA(path.c_str(), sizeof full, full, nullptr);
  const DWORD reachedLength = GetFinalPathNameByHandleA(handle, reached, sizeof reached, FILE_NAME_NORMALIZED);
  if (fullLength == 0 || fullLength >= sizeof full || reachedLength == 0 || reachedLength >= sizeof reached) {
    return false;
  }
  const char* name = std::strncmp(reached, "\\\\?\\", 4) == 0 ? reached + 4 : reached;
  return _stricmp(name, full) == 0;
}

}  // namespace

RegularFile OpenRegularFile(const std::string& path, const char* mode) {
  RegularFile result;
  if (path.empty() || !mode || (mode[0] != 'r' && mode[0] != 'w')) return result;
  if (const std::string link = LinkOnTheWay(path); !link.empty()) {
    result.refusal = "below " + link + ", which is a link";
    return result;
  }
  const bool update = std::strchr(mode + 1, '+') != nullptr;
  const bool write = mode[0] == 'w';
  // Look before opening, so that a directory, link or device planted here is not even opened.
  const DWORD attributes = GetFileAttributesA(path.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES &&
      (attributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE))) {
    result.refusal = WhatIsThere(attributes);
    return result;
  }
  DWORD access = 0;
  if (!write || update) access |= GENERIC_READ;
  if (write || update) access |= GENERIC_WRITE;
  // The handle itself is never one to a link's target: a link put in place after the look is opened as the link.
  HANDLE handle =
      CreateFileA(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                  write ? OPEN_ALWAYS : OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return result;
  if (!ReachedDirectly(handle, path)) {
    result.refusal = "reached through a link";
    CloseHandle(handle);
    return result;
  }
  BY_HANDLE_FILE_INFORMATION info{};
  // Names such as NUL or COM1 open devices, whatever folder they are asked for in.
  if (GetFileType(handle) != FILE_TYPE_DISK || !GetFileInformationByHandle(handle, &info) ||
      (info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY))) {
    result.refusal = GetFileType(handle) != FILE_TYPE_DISK ? "a device" : WhatIsThere(info.dwFileAttributes);
    CloseHandle(handle);
    return result;
  }
  if (write && !SetEndOfFile(handle)) {
    CloseHandle(handle);
    return result;
  }
  // Text mode, as fopen without "b" gives: the exit code's line end is the platform's.
  const int flags = _O_TEXT | (update ? _O_RDWR : write ? _O_WRONLY : _O_RDONLY);
  const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(handle), flags);
  if (fd < 0) {
    CloseHandle(handle);
    return result;
  }
  result.stream = _fdopen(fd, update ? (write ? "w+" : "r+") : (write ? "w" : "r"));
  if (!result.stream) _close(fd);
  return result;
}

// ---- single instance ----

namespace {

// Held for the life of the process by the copy that runs.
HANDLE g_instanceMutex = nullptr;

// The desktop this copy shows its window on. The programs of a session share its one interactive desktop, so
// this is one copy per session; a copy on another desktop could not bring this one's window forward anyway.
std::string DesktopName() {
  char name[256] = {};
  DWORD needed = 0;
  HDESK desktop = GetThreadDesktop(GetCurrentThreadId());
  if (!desktop || !GetUserObjectInformationA(desktop, UOI_NAME, name, sizeof name - 1, &needed)) return "Default";
  return name;
}

std::string InstanceMutexName(const std::string& title) {
  // Only the namespace prefix may hold a backslash.
  std::string name = "Local\\" + title + " on " + DesktopName();
  for (std::size_t i = 6; i < name.size(); ++i) {
    if (name[i] == '\\') name[i] = '/';
  }
  return name;
}

void ActivateRunningCopy(const std::string& title) {
  // The class and the title together: a window of another program that carries the same title is not ours.
  HWND running = FindWindowA(kApplicationWindowClass, title.c_str());
  if (!running) return;  // still starting, or running without a window: nothing to bring forward
  HWND popup = GetLastActivePopup(running);
  if (IsIconic(running)) ShowWindow(running, SW_RESTORE);
  SetForegroundWindow(popup);
}

}  // namespace

bool FindAndActivateRunningCopy(const std::string& title) {
  if (g_instanceMutex) return false;
  // Taken before anything else, in one step: of copies started together, exactly one creates the mutex.
  HANDLE mutex = CreateMutexA(nullptr, FALSE, InstanceMutexName(title).c_str());
  const DWORD error = GetLastError();
  if (mutex && error != ERROR_ALREADY_EXISTS) {
    g_instanceMutex = mutex;
    return false;
  }
  // It exists (another copy runs), or an object of that name is there that this copy may not open: either way
  // this copy must not touch a drive.
  if (mutex) CloseHandle(mutex);
  ActivateRunningCopy(title);
  return true;
}

InstanceCheck CheckSingleInstance(const std::string& title) {
  return FindAndActivateRunningCopy(title) ? InstanceCheck::AnotherCopyRuns : InstanceCheck::ThisCopyRuns;
}

bool ClaimTitle(const std::string&) { return true; }

bool TakeActivationRequest() { return false; }

void ReleaseTitleForTests() {
  if (g_instanceMutex) CloseHandle(g_instanceMutex);
  g_instanceMutex = nullptr;
}

// ---- signals ----

void SetUpSignals() {}

int TakeStopRequest() { return 0; }

int StopSignal() { return 0; }

void ResetSignalsForTests() {}

}  // namespace kalibrex::os
