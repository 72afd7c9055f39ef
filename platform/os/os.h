// Operating-system services the system needs: clock and sleep, a worker thread, library loading, version
// query, drive-letter paths and directories, and the single-instance check.
//
// PORTING: one back-end file per platform provides every entry (os_posix.cpp, os_windows.cpp; the build picks
// one); the clock (os_clock.cpp) is shared. Where the two differ, the comment says what each does.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace kalibrex::os {

// Time source for sleeps, timers and log stamps. Tests install a fake that advances virtual time.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::uint64_t NowMs() = 0;
  virtual void SleepMs(std::uint32_t ms) = 0;
};

Clock& GetClock();
// nullptr brings back the real clock.
void SetClockForTests(Clock* clock);
inline void SleepMs(std::uint32_t ms) { GetClock().SleepMs(ms); }
inline std::uint64_t NowMs() { return GetClock().NowMs(); }

// One thread running one routine, with a completion signal that can be waited for with a time-out.
class WorkerThread {
 public:
  WorkerThread();
  ~WorkerThread();
  WorkerThread(const WorkerThread&) = delete;
  WorkerThread& operator=(const WorkerThread&) = delete;
  // False when the thread cannot be created.
  bool Start(std::function<void()> routine);
  // True when the routine has ended (within `ms` milliseconds of real time).
  bool WaitFor(std::uint32_t ms);
  // Joins the thread; call only after WaitFor returned true.
  void Close();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// Libraries. Nothing is ever loaded from the current directory.
// POSIX: a path whose file name is "wnaspi32.dll" (any case) is mapped to the ASPI layer library:
// $KALIBREX_ASPI_LAYER when set (read with secure_getenv; an absolute path only, anything else is refused), else
// libaspi-sg.so beside the executable or in the install's library directory.
// Windows: a relative path (".\wnaspi32.dll") names the file in the executable's folder and is loaded by its
// full path; an absolute one (the system directory's, on major version 4) is loaded as it is.
// A layer that cannot be loaded, or lacks GetASPI32SupportInfo or SendASPI32Command, is reported once on
// stderr: which file, and the loader's own reason.
void* LoadLibrary(const std::string& path);
// The line LoadLibrary last reported on stderr (which file, and why it cannot be used); empty after a load that
// went well. A windowed program has no stderr to read, so the run report carries it.
std::string LastLibraryError();
void* GetProcAddress(void* library, const char* name);
void FreeLibrary(void* library);
// Where the mapping above would load from, for messages and tests; empty when nothing fits.
std::string MapLibraryPath(const std::string& path);

struct OsVersion {
  std::uint32_t major = 0;
  std::uint32_t minor = 0;
};
// POSIX: an NT-family version (major 5 or above). Windows: GetVersionExA's major and minor numbers.
OsVersion GetVersion();
std::string GetSystemDirectory();

// POSIX: "c:\..." stands for $KALIBREX_DRIVE_C (default $XDG_DATA_HOME/kalibrex/drive_c, or
// $HOME/.local/share/kalibrex/drive_c); backslashes become '/'. Other paths only get their backslashes turned.
// Without those variables (always so in a set-user-id process) the home directory comes from the account
// database, and only when it is the account's own; else "c:\..." maps to "" (no directory at all), never to a
// place that others may write to.
// Windows: paths are real and stay as they are.
std::string MapWindowsPath(const std::string& path);
// Both false for a path that maps to "".
bool DirectoryExists(const std::string& path);
// Creates the directory and every missing parent; true when it exists afterwards.
bool ForceDirectories(const std::string& path);

// A file opened where others may have planted something in its place. It is never opened through a symbolic
// link (on Windows: a reparse point), only a regular file is used, and the open never blocks (a FIFO is
// refused, not waited on).
struct RegularFile {
  std::FILE* stream = nullptr;  // null when not opened
  std::string refusal;          // set when the path holds something other than a regular file: what it holds
};
// `mode` as for fopen: "r" or "w", with a "+" anywhere after the letter for update ("t" means nothing here, so
// the probe mode "rt+wt" reads as "r+"). "w" creates the file or empties it, once it is known to be regular.
// The stream is in the platform's text mode.
RegularFile OpenRegularFile(const std::string& path, const char* mode);

// Single instance, keyed on the application title.
// POSIX: a per-user lock held by the running copy stands for its window; the kernel drops the lock when a copy
// dies, so a killed copy never blocks the next start. The lock is taken at the check itself (one atomic step:
// two copies started at once never both run). It lives in $XDG_RUNTIME_DIR when that is a directory of this
// account that nobody else may write to, else in ~/.cache/kalibrex (home from $HOME, else from the account
// database; used only when the account owns it and nobody else may write to it), named with the host so that
// a home shared between computers keeps one lock per computer. Never in a directory others may write to: a
// directory planted in /tmp cannot move or switch off the lock. Neither place: no lock (NoLockPlace).
// Windows: a named mutex of the session and desktop, taken in one step at the check, is held by the running
// copy for its life (the system drops it when a copy dies). A copy that finds it taken brings the running copy's
// window forward: the top-level window of the application class (application_window.h) with the title, found
// with FindWindowA; its last active pop-up is restored if minimised and brought to the front.
enum class InstanceCheck {
  ThisCopyRuns,     // this copy holds the title (POSIX: the lock is held from now on)
  AnotherCopyRuns,  // another copy holds it, and has been asked to come forward
  NoLockPlace,      // POSIX: no private place for the lock; nothing is held
};
InstanceCheck CheckSingleInstance(const std::string& title);
// The check above, true for AnotherCopyRuns.
// POSIX: only the process that holds the lock at that moment is asked; nothing read from the file is trusted.
bool FindAndActivateRunningCopy(const std::string& title);
// True when this copy holds the title (taken by the check; on Windows the application window holds it).
bool ClaimTitle(const std::string& title);
// True once for each request from a later start to bring this copy's window forward. On Windows the later
// start brings the window forward itself, and this stays false.
bool TakeActivationRequest();
void ReleaseTitleForTests();

// Writes `content` to `path` whole or not at all: into a temporary file created exclusively beside it, then
// renamed over it. A link (or a reparse point) at `path` is replaced, never followed. On failure `error` says why.
bool WriteFileReplacing(const std::string& path, const std::string& content, std::string& error);

// A new directory of this process's own under the system's temporary directory (created exclusively, readable
// only by this account on POSIX); empty when none can be made. The caller removes it.
std::string MakeTemporaryDirectory();

// True when standard input is a terminal a person can answer at.
bool StdinIsTerminal();
// Reads one line from standard input (without its line end). `keepWaiting` is asked between short waits while
// nothing has been typed; when it says no, the read gives up. False at the end of input or when given up.
// POSIX: standard input is polled, so a stop request read between the waits ends the wait. Windows: one
// blocking read (no stop request arrives there).
bool ReadStdinLine(std::string& line, const std::function<bool()>& keepWaiting);

// The full path of the running program; empty when it cannot be found.
std::string ExecutablePath();
// Runs `program` with `args` (not including the program itself) and `extraEnvironment` ("NAME=value" entries,
// added to or replacing this process's own), its standard input, output and error on the null device, and
// waits for it. Returns its exit status, or -1 when it could not be run.
int RunProgramAndWait(const std::string& program, const std::vector<std::string>& args,
                      const std::vector<std::string>& extraEnvironment);

// Where the simulated drive layer lies for a rehearsal: POSIX: $KALIBREX_SIM_LAYER (an absolute path) when set,
// else libaspi-sim.so beside the program or in the install's library directory. Windows: sim\wnaspi32.dll in
// the program's folder. Empty when there is none.
std::string SimulatedLayerPath();
// From now on the ASPI layer (wnaspi32.dll) is the simulated layer, whatever else would be chosen.
void UseSimulatedLayer();

// Signals from outside. Call SetUpSignals first thing in main, before any thread exists.
// POSIX: SIGPIPE and SIGHUP are ignored (a run never depends on a reader of its output or on its terminal).
// SIGINT, SIGTERM and SIGUSR1 are blocked in every thread (threads inherit the mask) and read through a
// descriptor by whoever polls below, so no signal ever interrupts, restarts or repeats a drive command.
// SIGUSR1 is a request to come forward (TakeActivationRequest); SIGINT and SIGTERM are a stop request.
// A signal that was ignored when the program started (a background job's SIGINT) stays ignored.
// Windows: nothing to set up; no stop request ever arrives here.
void SetUpSignals();
// The signal number of a stop request not yet taken, else 0. Each request is taken once.
int TakeStopRequest();
// The signal of the first stop request so far, or 0.
int StopSignal();
void ResetSignalsForTests();

// Reads an environment variable; empty when unset.
std::string Environment(const char* name);

}  // namespace kalibrex::os
