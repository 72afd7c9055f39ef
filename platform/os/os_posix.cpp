#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <pwd.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/os/os.h"
#include "platform/os/os_posix_testing.h"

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

namespace {

std::string g_libraryError;
bool g_useSimulatedLayer = false;

// One line on stderr, kept for the run report.
void ReportLibraryProblem(const std::string& line) {
  g_libraryError = line;
  std::fprintf(stderr, "kalibrex: %s\n", line.c_str());
}

std::string LayerBesideProgram(const char* file) {
  const std::string exeDir = ExecutableDirectory();
  if (exeDir.empty()) return std::string();
  const fs::path beside = fs::path(exeDir) / file;
  if (fs::exists(beside)) return beside.string();
  const fs::path installed = fs::path(exeDir) / ".." / "lib" / "kalibrex" / file;
  if (fs::exists(installed)) return installed.lexically_normal().string();
  return std::string();
}

}  // namespace

std::string LastLibraryError() { return g_libraryError; }

std::string SimulatedLayerPath() {
  const std::string chosen = Environment("KALIBREX_SIM_LAYER");
  if (!chosen.empty()) return chosen.front() == '/' ? chosen : std::string();
  return LayerBesideProgram("libaspi-sim.so");
}

void UseSimulatedLayer() { g_useSimulatedLayer = true; }

std::string MapLibraryPath(const std::string& path) {
  if (LowerAscii(FileNamePart(path)) != "wnaspi32.dll") return std::string();
  if (g_useSimulatedLayer) return SimulatedLayerPath();
  const std::string chosen = Environment("KALIBREX_ASPI_LAYER");
  // A relative name would be looked up from the working directory, or along the loader's own search list.
  if (!chosen.empty()) return chosen.front() == '/' ? chosen : std::string();
  return LayerBesideProgram("libaspi-sg.so");
}

namespace {

// A layer must export both; without them the system finds no drive, so say why here, once.
void ReportMissingEntryPoints(void* library, const std::string& file) {
  std::string missing;
  std::string reason;
  for (const char* name : {"GetASPI32SupportInfo", "SendASPI32Command"}) {
    dlerror();
    if (dlsym(library, name)) continue;
    const char* error = dlerror();
    missing += (missing.empty() ? "" : " and ") + std::string(name);
    if (reason.empty() && error) reason = error;
  }
  if (missing.empty()) return;
  ReportLibraryProblem("the drive layer " + file + " cannot be used: it lacks " + missing + " (" + reason + ")");
}

}  // namespace

void* LoadLibrary(const std::string& path) {
  g_libraryError.clear();
  const std::string target = MapLibraryPath(path);
  if (target.empty()) {
    const std::string chosen = Environment(g_useSimulatedLayer ? "KALIBREX_SIM_LAYER" : "KALIBREX_ASPI_LAYER");
    if (!chosen.empty()) {
      ReportLibraryProblem(std::string("no drive layer loaded: ") +
                           (g_useSimulatedLayer ? "KALIBREX_SIM_LAYER" : "KALIBREX_ASPI_LAYER") +
                           " must be an absolute path, not " + chosen);
    } else if (g_useSimulatedLayer) {
      ReportLibraryProblem("no simulated drive layer found (set KALIBREX_SIM_LAYER or install libaspi-sim.so)");
    } else {
      ReportLibraryProblem("no drive layer found (set KALIBREX_ASPI_LAYER or install libaspi-sg.so)");
    }
    return nullptr;
  }
  // The layer may keep threads of its own; keeping its code mapped makes the release safe whatever they do.
  void* library = dlopen(target.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
  if (!library) {
    const char* error = dlerror();
    ReportLibraryProblem("cannot load the drive layer " + target + ": " + (error ? error : "unknown reason"));
    return nullptr;
  }
  ReportMissingEntryPoints(library, target);
  return library;
}

void* GetProcAddress(void* library, const char* name) { return library ? dlsym(library, name) : nullptr; }

void FreeLibrary(void* library) {
  if (library) dlclose(library);
}

OsVersion GetVersion() { return OsVersion{5, 1}; }

std::string GetSystemDirectory() { return "c:\\windows\\system32"; }

// ---- paths and directories ----

namespace {

std::function<std::string()> g_accountHomeLookup;

std::string PasswordDatabaseHome() {
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  struct passwd entry {};
  struct passwd* found = nullptr;
  if (getpwuid_r(geteuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found || !found->pw_dir) {
    return std::string();
  }
  return found->pw_dir;
}

// A directory of this account that nobody else may write to: another user cannot plant links or files there.
bool IsPrivateDirectory(const std::string& path, bool followLink) {
  struct stat info {};
  const int got = followLink ? stat(path.c_str(), &info) : lstat(path.c_str(), &info);
  return got == 0 && S_ISDIR(info.st_mode) && info.st_uid == geteuid() && (info.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// The account's home from the password database, when it is the account's own directory; else "".
std::string AccountHome() {
  const std::string home = g_accountHomeLookup ? g_accountHomeLookup() : PasswordDatabaseHome();
  if (home.empty() || home.front() != '/' || !IsPrivateDirectory(home, true)) return std::string();
  return home;
}

// The directory that stands for "c:\", or "" when there is none to be had.
std::string DriveCRoot() {
  std::string root = Environment("KALIBREX_DRIVE_C");
  if (root.empty()) {
    std::string data = Environment("XDG_DATA_HOME");
    if (data.empty()) {
      std::string home = Environment("HOME");
      if (home.empty()) home = AccountHome();
      if (home.empty()) return std::string();
      data = home + "/.local/share";
    }
    root = data + "/kalibrex/drive_c";
  }
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  return root;
}

}  // namespace

void SetAccountHomeLookupForTests(std::function<std::string()> lookup) { g_accountHomeLookup = std::move(lookup); }

std::string MapWindowsPath(const std::string& path) {
  std::string rest = path;
  std::string root;
  if (rest.size() >= 2 && (rest[0] == 'c' || rest[0] == 'C') && rest[1] == ':') {
    rest = rest.substr(2);
    root = DriveCRoot();
    // Without a directory for c:\ the path names nothing (the rest alone would land under "/").
    if (root.empty()) return std::string();
  }
  std::replace(rest.begin(), rest.end(), '\\', '/');
  return root + rest;
}

bool DirectoryExists(const std::string& path) {
  const std::string mapped = MapWindowsPath(path);
  std::error_code ec;
  return !mapped.empty() && fs::is_directory(mapped, ec);
}

bool ForceDirectories(const std::string& path) {
  const std::string mapped = MapWindowsPath(path);
  if (mapped.empty()) return false;
  std::error_code ec;
  fs::create_directories(mapped, ec);
  return fs::is_directory(mapped, ec);
}

// ---- files others may have planted ----

namespace {

const char* WhatIsThere(mode_t mode) {
  if (S_ISLNK(mode)) return "a symbolic link";
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
  return "not a regular file";
}

}  // namespace

RegularFile OpenRegularFile(const std::string& path, const char* mode) {
  RegularFile result;
  if (path.empty() || !mode || (mode[0] != 'r' && mode[0] != 'w')) return result;
  const bool update = std::strchr(mode + 1, '+') != nullptr;
  const bool write = mode[0] == 'w';
  // Look before opening, so that a device or FIFO planted here is not even opened.
  struct stat info {};
  if (lstat(path.c_str(), &info) == 0 && !S_ISREG(info.st_mode)) {
    result.refusal = WhatIsThere(info.st_mode);
    return result;
  }
  int flags = (update ? O_RDWR : write ? O_WRONLY : O_RDONLY) | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  if (write) flags |= O_CREAT;
  const int fd = open(path.c_str(), flags, 0666);
  if (fd < 0) {
    // Something was put in place between the look and the open (a FIFO without a reader answers ENXIO).
    if (errno == ELOOP) result.refusal = WhatIsThere(S_IFLNK);
    if (errno == ENXIO) result.refusal = WhatIsThere(S_IFIFO);
    return result;
  }
  if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    result.refusal = WhatIsThere(info.st_mode);
    close(fd);
    return result;
  }
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  if (write && ftruncate(fd, 0) != 0) {
    close(fd);
    return result;
  }
  result.stream = fdopen(fd, update ? (write ? "w+" : "r+") : (write ? "w" : "r"));
  if (!result.stream) close(fd);
  return result;
}

// ---- single instance ----

namespace {

int g_titleLock = -1;

// An existing private directory, or one made here for this account alone.
bool PrivateSubdirectory(const std::string& path) {
  mkdir(path.c_str(), 0700);
  return IsPrivateDirectory(path, true);
}

// The host's name, as it may stand in a file name.
std::string HostKey() {
  char name[256] = {};
  if (gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return "localhost";
  std::string key;
  for (unsigned char c : std::string(name))
    key += (std::isalnum(c) || c == '-' || c == '.') ? static_cast<char>(c) : '_';
  return key;
}

struct LockPlace {
  std::string directory;
  bool perHost = false;  // the directory may be shared with other computers (a home directory)
};

// The lock's directory: places only this account can write to, so that no other user can plant, hold or move
// the lock. A directory under /tmp is never used: anyone may create /tmp/<name> first.
LockPlace FindLockPlace() {
  const std::string runtime = Environment("XDG_RUNTIME_DIR");
  if (!runtime.empty() && runtime.front() == '/' && IsPrivateDirectory(runtime, false)) return {runtime, false};
  for (const std::string& home : {Environment("HOME"), AccountHome()}) {
    if (home.empty() || home.front() != '/' || !IsPrivateDirectory(home, true)) continue;
    const std::string cache = home + "/.cache";
    if (PrivateSubdirectory(cache) && PrivateSubdirectory(cache + "/kalibrex")) return {cache + "/kalibrex", true};
  }
  return {};
}

std::string LockPath(const std::string& title) {
  const LockPlace place = FindLockPlace();
  if (place.directory.empty()) return std::string();
  std::string key;
  for (unsigned char c : title) key += std::isalnum(c) ? static_cast<char>(c) : '_';
  return place.directory + "/kalibrex-" + key + (place.perHost ? "@" + HostKey() : std::string()) + ".lock";
}

// Opens the lock file without following a link and without blocking; only a regular file will do.
int OpenLockFile(const std::string& path, int flags) {
  const int fd = open(path.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0600);
  if (fd < 0) return -1;
  struct stat info {};
  if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    close(fd);
    return -1;
  }
  return fd;
}

// The whole file, write-locked: a record lock, because the kernel can then name the process that holds it.
struct flock WholeFileLock() {
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = 0;
  lock.l_len = 0;
  return lock;
}

// 0 when nobody holds the lock; the holder's pid, or -1 when it is held by a process we cannot name.
pid_t LockHolder(int fd) {
  struct flock lock = WholeFileLock();
  if (fcntl(fd, F_GETLK, &lock) != 0 || lock.l_type == F_UNLCK) return 0;
  return lock.l_pid > 0 ? lock.l_pid : -1;
}

// Signals `pid` only while it still holds the lock. The pid is pinned first (a pidfd), so a holder that ends
// and whose pid is reused in between is never signalled: its lock is gone by the second look. The holder reads
// the signal through its descriptor (SetUpSignals): nothing it is doing is interrupted.
void AskHolderToComeForward(int fd, pid_t pid) {
  const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (pidfd >= 0) {
    const bool stillHolder = LockHolder(fd) == pid;
    const bool sent = stillHolder && syscall(SYS_pidfd_send_signal, pidfd, SIGUSR1, nullptr, 0) == 0;
    const int why = errno;
    close(pidfd);
    if (!stillHolder || sent || (why != ENOSYS && why != EPERM)) return;
  } else if (errno == ESRCH) {
    return;  // the holder has ended
  }
  // Without pidfds (kernels before 5.3, or filtered away) the second look is all there is.
  if (LockHolder(fd) == pid) kill(pid, SIGUSR1);
}

}  // namespace

InstanceCheck CheckSingleInstance(const std::string& title) {
  // This process holds the title itself (closing another descriptor of the file would drop its lock).
  if (g_titleLock >= 0) return InstanceCheck::ThisCopyRuns;
  const std::string path = LockPath(title);
  if (path.empty()) return InstanceCheck::NoLockPlace;
  const int fd = OpenLockFile(path, O_RDWR | O_CREAT);
  if (fd < 0) return InstanceCheck::NoLockPlace;
  // The check and the claim are one step: whoever gets the lock runs, everyone else asks it to come forward.
  // A holder that ends between a refused claim and the look at it leaves the lock free: claim again.
  for (int attempt = 0; attempt < 3; ++attempt) {
    struct flock lock = WholeFileLock();
    if (fcntl(fd, F_SETLK, &lock) == 0) {
      // Older copies read a pid from the file; leave none for them to act on.
      if (ftruncate(fd, 0) != 0) {
        // Nothing depends on the file's contents.
      }
      g_titleLock = fd;
      return InstanceCheck::ThisCopyRuns;
    }
    if (errno != EACCES && errno != EAGAIN) break;
    const pid_t holder = LockHolder(fd);
    if (holder == 0) continue;
    if (holder > 0) AskHolderToComeForward(fd, holder);
    close(fd);
    return InstanceCheck::AnotherCopyRuns;
  }
  close(fd);
  return InstanceCheck::NoLockPlace;
}

bool FindAndActivateRunningCopy(const std::string& title) {
  return CheckSingleInstance(title) == InstanceCheck::AnotherCopyRuns;
}

bool ClaimTitle(const std::string&) { return g_titleLock >= 0; }

void ReleaseTitleForTests() {
  if (g_titleLock >= 0) close(g_titleLock);
  g_titleLock = -1;
}

// ---- signals ----

namespace {

int g_signalFd = -1;
bool g_activationRequested = false;
int g_stopSignal = 0;
bool g_stopPending = false;

// Reads what arrived since the last look; never waits.
void ReadSignals() {
  if (g_signalFd < 0) return;
  struct signalfd_siginfo info {};
  while (read(g_signalFd, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
    if (info.ssi_signo == SIGUSR1) {
      g_activationRequested = true;
    } else if (info.ssi_signo == SIGINT || info.ssi_signo == SIGTERM) {
      if (g_stopSignal == 0) g_stopSignal = static_cast<int>(info.ssi_signo);
      g_stopPending = true;
    }
  }
}

}  // namespace

void SetUpSignals() {
  signal(SIGPIPE, SIG_IGN);
  signal(SIGHUP, SIG_IGN);
  sigset_t handled;
  sigemptyset(&handled);
  sigaddset(&handled, SIGUSR1);
  sigaddset(&handled, SIGINT);
  sigaddset(&handled, SIGTERM);
  // Blocked before any thread exists, so every thread inherits the mask: a signal is never delivered to a
  // thread that is waiting for a drive (an interrupted SG_IO may be sent to the drive a second time).
  pthread_sigmask(SIG_BLOCK, &handled, nullptr);
  if (g_signalFd < 0) g_signalFd = signalfd(-1, &handled, SFD_NONBLOCK | SFD_CLOEXEC);
}

bool TakeActivationRequest() {
  ReadSignals();
  const bool requested = g_activationRequested;
  g_activationRequested = false;
  return requested;
}

int TakeStopRequest() {
  ReadSignals();
  if (!g_stopPending) return 0;
  g_stopPending = false;
  return g_stopSignal;
}

int StopSignal() {
  ReadSignals();
  return g_stopSignal;
}

void ResetSignalsForTests() {
  g_activationRequested = false;
  g_stopSignal = 0;
  g_stopPending = false;
}

}  // namespace kalibrex::os
