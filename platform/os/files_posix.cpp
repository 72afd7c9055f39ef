// Files written whole, the terminal, and the program run as a child of itself (POSIX).
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "platform/os/os.h"

// The process environment, copied as the base for a spawned child's environment.
extern char** environ;

namespace kalibrex::os {

namespace fs = std::filesystem;

bool WriteFileReplacing(const std::string& path, const std::string& content, std::string& error) {
  const fs::path target(path);
  const fs::path directory = target.has_parent_path() ? target.parent_path() : fs::path(".");
  // The temporary name is hidden with a dot in the target's own directory so that rename stays
  // within one filesystem: /data/a.json is written as /data/.a.json.XXXXXX first.
  std::string temporary = (directory / ("." + target.filename().string() + ".XXXXXX")).string();
  std::vector<char> name(temporary.begin(), temporary.end());
  name.push_back('\0');
  // mkstemp creates the file exclusively (O_CREAT | O_EXCL): nothing planted under its name is ever opened.
  const int fd = mkstemp(name.data());
  if (fd < 0) {
    error = std::string("cannot create a file in ") + directory.string() + ": " + std::strerror(errno);
    return false;
  }
  // mkstemp filled in the XXXXXX in place. The real name is kept for the error text, the unlink
  // and the rename.
  temporary = name.data();
  // mkstemp creates the file readable by the owner alone. fchmod sets 0644 on the open descriptor,
  // and the process umask does not apply to it.
  bool written = fchmod(fd, 0644) == 0;
  std::size_t done = 0;
  while (written && done < content.size()) {
    const ssize_t n = write(fd, content.data() + done, content.size() - done);
    // An interrupted write is retried. A write of zero bytes counts as a failure so that the loop
    // cannot spin.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0)
      written = false;
    else
      done += static_cast<std::size_t>(n);
  }
  // Syncing before the rename means the name never points at a file whose bytes have not yet
  // reached the disk.
  if (written && fsync(fd) != 0) written = false;
  // errno is kept before close, which may overwrite it.
  const int writeErrno = errno;
  if (close(fd) != 0) written = false;
  if (!written) {
    error = std::string("cannot write ") + temporary + ": " + std::strerror(writeErrno);
    unlink(temporary.c_str());
    return false;
  }
  // rename replaces whatever the name held, a symbolic link included, without following it.
  if (rename(temporary.c_str(), path.c_str()) != 0) {
    error = std::string("cannot rename ") + temporary + " to " + path + ": " + std::strerror(errno);
    unlink(temporary.c_str());
    return false;
  }
  return true;
}

// Falls back to /tmp when no temporary directory can be found. mkdtemp creates a uniquely named
// directory readable by the owner alone, and an empty string means it failed.
std::string MakeTemporaryDirectory() {
  std::error_code ec;
  fs::path base = fs::temp_directory_path(ec);
  if (ec) base = "/tmp";
  std::string pattern = (base / "kalibrex-XXXXXX").string();
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  return mkdtemp(name.data()) ? std::string(name.data()) : std::string();
}

bool StdinIsTerminal() { return isatty(STDIN_FILENO) == 1; }

// Polls in 100 ms steps so keepWaiting is asked about ten times a second. Reading one byte at a
// time leaves everything after the newline unread. Returns false on end of input, on error or when
// keepWaiting says stop, including when a partial line has been read.
bool ReadStdinLine(std::string& line, const std::function<bool()>& keepWaiting) {
  line.clear();
  for (;;) {
    pollfd input{STDIN_FILENO, POLLIN, 0};
    const int ready = poll(&input, 1, 100);
    if (ready < 0 && errno != EINTR) return false;
    if (ready <= 0) {
      if (!keepWaiting()) return false;
      continue;
    }
    char c = 0;
    const ssize_t n = read(STDIN_FILENO, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    if (c == '\n') return true;
    line += c;
  }
}

std::string ExecutablePath() {
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  // An empty string when /proc/self/exe cannot be read.
  return ec ? std::string() : exe.string();
}

int RunProgramAndWait(const std::string& program, const std::vector<std::string>& args,
                      const std::vector<std::string>& extraEnvironment) {
  // Each inherited variable whose name appears in extraEnvironment is dropped and the extras are
  // appended, so an extra overrides it: passing PATH=/x leaves exactly one PATH, equal to /x.
  std::vector<std::string> environment;
  for (char** entry = environ; entry && *entry; ++entry) {
    const std::string line = *entry;
    const std::string name = line.substr(0, line.find('='));
    bool replaced = false;
    for (const std::string& extra : extraEnvironment) {
      if (extra.substr(0, extra.find('=')) == name) replaced = true;
    }
    if (!replaced) environment.push_back(line);
  }
  environment.insert(environment.end(), extraEnvironment.begin(), extraEnvironment.end());

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  // envp and argv point into strings owned here, which stay alive until posix_spawn has returned.
  for (std::string& line : environment) envp.push_back(line.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child's standard input, output and error all open /dev/null, so it neither reads from nor
  // writes to this terminal.
  for (int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
    posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY, 0);
  }
  pid_t child = 0;
  const int spawned = posix_spawn(&child, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return -1;
  int status = 0;
  // An interrupted wait is retried. Any other wait error gives -1.
  while (waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  // -1 covers a failed spawn, a failed wait and a child ended by a signal. Otherwise the result is
  // the child's exit code.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace kalibrex::os
