#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include "platform/os/os.h"

namespace kalibrex::os {

namespace fs = std::filesystem;

// ---- worker thread ----

struct WorkerThread::State {
  std::mutex mutex;
  std::condition_variable ended;
  bool done = false;
  std::thread thread;
};

WorkerThread::WorkerThread() : state_(std::make_shared<State>()) {}

WorkerThread::~WorkerThread() {
  if (state_->thread.joinable()) state_->thread.join();
}

bool WorkerThread::Start(std::function<void()> routine) {
  auto state = state_;
  try {
    state->thread = std::thread([state, routine = std::move(routine)] {
      routine();
      std::lock_guard lock(state->mutex);
      state->done = true;
      state->ended.notify_all();
    });
  } catch (const std::system_error&) {
    return false;
  }
  return true;
}

bool WorkerThread::WaitFor(std::uint32_t ms) {
  std::unique_lock lock(state_->mutex);
  return state_->ended.wait_for(lock, std::chrono::milliseconds(ms), [this] { return state_->done; });
}

void WorkerThread::Close() {
  if (state_->thread.joinable()) state_->thread.join();
}

// ---- environment ----

std::string Environment(const char* name) {
  const char* value = secure_getenv(name);
  return value ? std::string(value) : std::string();
}

// ---- libraries ----

namespace {

std::string ExecutableDirectory() {
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : exe.parent_path().string();
}

std::string LowerAscii(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

std::string FileNamePart(const std::string& path) {
  const auto cut = path.find_last_of("\\/");
  return cut == std::string::npos ? path : path.substr(cut + 1);
}

}  // namespace

std::string MapLibraryPath(const std::string& path) {
  if (LowerAscii(FileNamePart(path)) != "wnaspi32.dll") return std::string();
  const std::string chosen = Environment("KALIBREX_ASPI_LAYER");
  if (!chosen.empty()) return chosen;
  const std::string exeDir = ExecutableDirectory();
  if (!exeDir.empty()) {
    const fs::path beside = fs::path(exeDir) / "libaspi-sg.so";
    if (fs::exists(beside)) return beside.string();
    const fs::path installed = fs::path(exeDir) / ".." / "lib" / "kalibrex" / "libaspi-sg.so";
    if (fs::exists(installed)) return installed.lexically_normal().string();
  }
  return std::string();
}

void* LoadLibrary(const std::string& path) {
  std::string target = MapLibraryPath(path);
  if (target.empty()) {
    std::fprintf(stderr, "kalibrex: no drive layer found (set KALIBREX_ASPI_LAYER or install libaspi-sg.so)\n");
    return nullptr;
  }
  // A bare file name would send the loader searching its own list of places; only an explicit path is loaded.
  if (target.find('/') == std::string::npos) return nullptr;
  // The layer may keep threads of its own; keeping its code mapped makes the release safe whatever they do.
  void* library = dlopen(target.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
  if (!library) std::fprintf(stderr, "kalibrex: cannot load the drive layer: %s\n", dlerror());
  return library;
}

void* GetProcAddress(void* library, const char* name) { return library ? dlsym(library, name) : nullptr; }

void FreeLibrary(void* library) {
  if (library) dlclose(library);
}

OsVersion GetVersion() { return OsVersion{5, 1}; }

std::string GetSystemDirectory() { return "c:\\windows\\system32"; }

// ---- paths and directories ----

std::string MapWindowsPath(const std::string& path) {
  std::string rest = path;
  std::string root;
  if (rest.size() >= 2 && (rest[0] == 'c' || rest[0] == 'C') && rest[1] == ':') {
    rest = rest.substr(2);
    root = Environment("KALIBREX_DRIVE_C");
    if (root.empty()) {
      std::string data = Environment("XDG_DATA_HOME");
      if (data.empty()) {
        const std::string home = Environment("HOME");
        data = (home.empty() ? std::string("/tmp") : home) + "/.local/share";
      }
      root = data + "/kalibrex/drive_c";
    }
    if (!root.empty() && root.back() == '/') root.pop_back();
  }
  std::replace(rest.begin(), rest.end(), '\\', '/');
  return root + rest;
}

bool DirectoryExists(const std::string& path) {
  std::error_code ec;
  return fs::is_directory(MapWindowsPath(path), ec);
}

bool ForceDirectories(const std::string& path) {
  std::error_code ec;
  const std::string mapped = MapWindowsPath(path);
  fs::create_directories(mapped, ec);
  return fs::is_directory(mapped, ec);
}

// ---- single instance ----

namespace {

std::atomic<bool> g_activationRequested{false};
int g_titleLock = -1;

void OnActivationSignal(int) { g_activationRequested.store(true); }

// The lock's directory: the user's runtime directory, or a private one under /tmp. A /tmp directory that
// somebody else made (or that others may write to) is not used, so no other user can plant the lock file.
std::string LockPath(const std::string& title) {
  std::string dir = Environment("XDG_RUNTIME_DIR");
  if (dir.empty()) {
    dir = "/tmp/kalibrex-" + std::to_string(getuid());
    mkdir(dir.c_str(), 0700);
    struct stat info {};
    if (lstat(dir.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != getuid() ||
        (info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
      return std::string();
    }
  }
  std::string key;
  for (unsigned char c : title) key += std::isalnum(c) ? static_cast<char>(c) : '_';
  return dir + "/kalibrex-" + key + ".lock";
}

}  // namespace

bool FindAndActivateRunningCopy(const std::string& title) {
  const std::string path = LockPath(title);
  if (path.empty()) return false;
  const int fd = open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  bool running = false;
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    running = true;
    char text[32] = {};
    const ssize_t got = pread(fd, text, sizeof text - 1, 0);
    const long pid = got > 0 ? std::strtol(text, nullptr, 10) : 0;
    if (pid > 0) kill(static_cast<pid_t>(pid), SIGUSR1);
  }
  close(fd);  // also drops the lock if we happened to take it
  return running;
}

bool ClaimTitle(const std::string& title) {
  if (g_titleLock >= 0) return true;
  const std::string path = LockPath(title);
  if (path.empty()) return false;
  const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return false;
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    close(fd);
    return false;
  }
  struct sigaction action {};
  action.sa_handler = OnActivationSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  sigaction(SIGUSR1, &action, nullptr);
  const std::string pid = std::to_string(getpid()) + "\n";
  if (ftruncate(fd, 0) == 0 && pwrite(fd, pid.data(), pid.size(), 0) < 0) {
    // The lock still marks the copy as running; only the activation request is lost.
  }
  g_titleLock = fd;
  return true;
}

bool TakeActivationRequest() { return g_activationRequested.exchange(false); }

void ReleaseTitleForTests() {
  if (g_titleLock >= 0) close(g_titleLock);
  g_titleLock = -1;
}

}  // namespace kalibrex::os
