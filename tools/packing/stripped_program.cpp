/*
 * Strips an ELF image held in memory by writing it to a private temporary folder, running the
 * system strip on it and reading the result back. The folder and its files are removed when
 * ScratchFolder goes out of scope, on every return path.
 */
#include "tools/packing/stripped_program.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "tools/packing/file_io.h"

extern char** environ;

namespace kalibrex::pack {

namespace {

namespace fs = std::filesystem;

// A private folder for the two files strip works on, removed with everything in it.
class ScratchFolder {
 public:
  bool Make(std::string& problem) {
    const char* base = std::getenv("TMPDIR");
    // TMPDIR is used only when it is an absolute path. mkdtemp fills the XXXXXX in place, so the
    // string's own buffer is passed.
    std::string pattern = std::string(base != nullptr && *base == '/' ? base : "/tmp") + "/kalibrex-pack-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) {
      problem = pattern + ": " + std::strerror(errno);
      return false;
    }
    path_ = pattern;
    return true;
  }
  ~ScratchFolder() {
    // The error_code overload keeps a failed removal from throwing in a destructor.
    std::error_code error;
    if (!path_.empty()) fs::remove_all(path_, error);
  }
  std::string File(const char* name) const { return (fs::path(path_) / name).string(); }

 private:
  std::string path_;
};

bool RunStrip(const char* flag, const std::string& in, const std::string& out, std::string& problem) {
  std::string program = "strip", flagText = flag, dashO = "-o", outText = out, inText = in;
  // argv takes mutable char pointers, hence the string copies; the call is strip <flag> -o out in.
  char* argv[] = {program.data(), flagText.data(), dashO.data(), outText.data(), inText.data(), nullptr};
  pid_t child = 0;
  // posix_spawnp searches PATH and returns its error number instead of setting errno.
  const int error = posix_spawnp(&child, "strip", nullptr, nullptr, argv, environ);
  if (error != 0) {
    problem = std::string("cannot run strip (binutils): ") + std::strerror(error) +
              "; install binutils, or bundle with --no-strip";
    return false;
  }
  int status = 0;
  // A signal interrupting the wait is retried.
  while (waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) {
      problem = std::string("strip: ") + std::strerror(errno);
      return false;
    }
  }
  // Death by a signal counts as failure, as does a non-zero exit.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    problem = "strip failed on " + in + " (its own message above)";
    return false;
  }
  return true;
}

}  // namespace

bool StripElf(std::vector<std::uint8_t>& bytes, StripKind kind, std::string& problem) {
  ScratchFolder scratch;
  if (!scratch.Make(problem)) return false;
  const std::string in = scratch.File("in");
  const std::string out = scratch.File("out");
  if (!WriteWholeFile(in, bytes, problem)) return false;
  if (!RunStrip(kind == StripKind::Program ? "--strip-all" : "--strip-unneeded", in, out, problem)) return false;
  std::vector<std::uint8_t> stripped;
  if (!ReadWholeFile(out, kProgramInput, stripped, problem)) return false;
  // The buffer is replaced only after every step has succeeded; on failure `bytes` keeps the
  // unstripped image.
  bytes.swap(stripped);
  return true;
}

}  // namespace kalibrex::pack
