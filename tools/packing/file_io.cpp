/*
 * Reads input files and writes output files for the packing tool, and refuses to open or replace
 * anything but a regular file. InputFile is checked by name with stat, opened, and checked again
 * with fstat on the descriptor. It is then read in pieces with ReadAt or mapped whole with Map.
 * Mapped files share a count: the first mapping installs a SIGBUS handler, and unmapping the last
 * one restores the previous handler. Writes create an exclusive temporary file in the output's
 * folder, fill and close it, then rename it over the target. CheckOutputPath and CheckOutputTarget
 * check an --out name against the inputs and against whatever already stands there.
 */
#include "tools/packing/file_io.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <system_error>

namespace kalibrex::pack {

namespace {

// Must be called right after the failing call, before anything else can change errno.
std::string ErrnoText(const std::string& path) { return path + ": " + std::strerror(errno); }

const char* FileTypeText(mode_t mode) {
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISSOCK(mode)) return "a socket";
  return "not a regular file";
}

// InputFile::Open calls this twice, once for the name and once for the open descriptor. st_size is
// compared as unsigned, so a 3 MiB file against the 0x200000 limit of kImageInput is refused here.
bool RegularAndSmallEnough(const std::string& path, const struct stat& st, const InputKind& kind,
                           std::string& problem) {
  if (!S_ISREG(st.st_mode)) {
    problem = path + ": " + FileTypeText(st.st_mode) + "; " + kind.what + " is read from a regular file";
    return false;
  }
  if (static_cast<std::uint64_t>(st.st_size) > kind.limit) {
    problem = path + ": " + std::to_string(st.st_size) + " bytes, more than " + kind.what + " can have (" +
              std::to_string(kind.limit) + ")";
    return false;
  }
  return true;
}

// Owns a descriptor and closes it on scope exit unless Release hands it on; -1 means it holds
// none.
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }
  int Release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes now, so that a failed close (a write the kernel could not complete) is seen.
  bool Close() {
    const int fd = fd_;
    fd_ = -1;
    return close(fd) == 0;
  }

 private:
  int fd_;
};

// Loops because write may take fewer bytes than asked. EINTR retries; an error or a write of zero
// bytes gives false.
bool WriteAll(int fd, std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    const ssize_t put = write(fd, bytes.data(), bytes.size());
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return false;
    bytes = bytes.subspan(static_cast<std::size_t>(put));
  }
  return true;
}

// umask can only be read by setting it, so it is set to 0 and put straight back. With a mask of
// 022 the result is 0644.
mode_t DefaultMode() {
  const mode_t mask = umask(0);
  umask(mask);
  return 0666 & ~mask;
}

}  // namespace

namespace {

// Shared by every InputFile: the SIGBUS action in place before the first mapping, and how many
// files are mapped now.
struct sigaction g_previousSigbus {};
int g_mappedFiles = 0;

// Calls only write and _exit, both async-signal-safe, and ends the process at once with exit code
// 1.
void OnSigbus(int) {
  static const char kText[] = "kalibrex-pack: an input file was cut short while it was read\n";
  const ssize_t ignored = write(STDERR_FILENO, kText, sizeof kText - 1);
  (void)ignored;
  _exit(1);
}

}  // namespace

// Unmaps before closing, and restores the saved SIGBUS action when this was the last mapped file.
InputFile::~InputFile() {
  if (map_ != nullptr) {
    munmap(map_, static_cast<std::size_t>(size_));
    if (--g_mappedFiles == 0) sigaction(SIGBUS, &g_previousSigbus, nullptr);
  }
  if (fd_ >= 0) close(fd_);
}

bool InputFile::Map(std::span<const std::uint8_t>& bytes, std::string& problem) {
  // mmap refuses a length of zero, so an empty file gives an empty span and no mapping.
  if (size_ == 0) {
    bytes = {};
    return true;
  }
  // Maps only once; later calls return the same span.
  if (map_ == nullptr) {
    void* map = mmap(nullptr, static_cast<std::size_t>(size_), PROT_READ, MAP_PRIVATE, fd_, 0);
    if (map == MAP_FAILED) {
      problem = ErrnoText(path_);
      return false;
    }
    // The first mapping saves the current SIGBUS action into g_previousSigbus and installs
    // OnSigbus.
    if (g_mappedFiles++ == 0) {
      struct sigaction action {};
      action.sa_handler = OnSigbus;
      sigemptyset(&action.sa_mask);
      sigaction(SIGBUS, &action, &g_previousSigbus);
    }
    map_ = map;
  }
  bytes = std::span(static_cast<const std::uint8_t*>(map_), static_cast<std::size_t>(size_));
  return true;
}

bool InputFile::Open(const std::string& path, const InputKind& kind, std::string& problem) {
  if (path.empty()) {
    problem = std::string("an empty file name where ") + kind.what + " was expected";
    return false;
  }
  // The name is looked at first, so that a device or a FIFO is not even opened; the open file is looked at again
  // in case the name was swapped in between.
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) {
    problem = ErrnoText(path);
    return false;
  }
  if (!RegularAndSmallEnough(path, st, kind, problem)) return false;
  // O_NONBLOCK keeps open from waiting if the name has turned into a FIFO since stat. O_NOCTTY
  // keeps a terminal from becoming the controlling one, and O_CLOEXEC keeps the descriptor out of
  // child processes.
  Descriptor file(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (file.get() < 0 || fstat(file.get(), &st) != 0) {
    problem = ErrnoText(path);
    return false;
  }
  if (!RegularAndSmallEnough(path, st, kind, problem)) return false;
  // A second Open on the same object drops the earlier descriptor; size and path then describe the
  // new file.
  if (fd_ >= 0) close(fd_);
  fd_ = file.Release();
  size_ = static_cast<std::uint64_t>(st.st_size);
  path_ = path;
  return true;
}

// pread leaves the file offset alone and may return fewer bytes than asked, so the loop moves
// offset and the span forward. A return of 0 means the file ended before out was full.
bool InputFile::ReadAt(std::uint64_t offset, std::span<std::uint8_t> out, std::string& problem) const {
  while (!out.empty()) {
    const ssize_t n = pread(fd_, out.data(), out.size(), static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      problem = ErrnoText(path_);
      return false;
    }
    if (n == 0) {
      problem = path_ + ": the file ends early (did it change while it was read?)";
      return false;
    }
    out = out.subspan(static_cast<std::size_t>(n));
    offset += static_cast<std::uint64_t>(n);
  }
  return true;
}

bool ReadWholeFile(const std::string& path, const InputKind& kind, std::vector<std::uint8_t>& bytes,
                   std::string& problem) {
  InputFile file;
  if (!file.Open(path, kind, problem)) return false;
  // An empty file gives an empty vector, and ReadAt then has nothing to read.
  bytes.resize(static_cast<std::size_t>(file.Size()));
  return file.ReadAt(0, bytes, problem);
}

int CreateTemporaryBeside(const std::string& path, std::string& temporary, std::string& problem,
                          std::optional<std::filesystem::perms> permissions) {
  const std::filesystem::path target(path);
  // A path ending in a separator, such as out/, has no file name.
  if (path.empty() || !target.has_filename()) {
    problem = "\"" + path + "\" names no file to write";
    return -1;
  }
  // Beside the output, so that the rename stays on one file system. mkostemp opens with O_CREAT | O_EXCL under a
  // name nobody could guess: an existing file or link of that name makes it try another, never open it.
  const std::filesystem::path folder = target.has_parent_path() ? target.parent_path() : ".";
  // For out/fw.bin this gives out/.fw.bin.kalibrex-pack-XXXXXX, and for a bare fw.bin
  // ./.fw.bin.kalibrex-pack-XXXXXX. mkostemp replaces the six X in place, so temporary ends up
  // holding the real name.
  temporary = (folder / ("." + target.filename().string() + ".kalibrex-pack-XXXXXX")).string();
  Descriptor out(mkostemp(temporary.data(), O_CLOEXEC));
  if (out.get() < 0) {
    problem = ErrnoText(folder.string());
    return -1;
  }
  // Set explicitly because mkostemp creates the file readable and writable by its owner only.
  const mode_t mode = permissions ? static_cast<mode_t>(*permissions) : DefaultMode();
  if (fchmod(out.get(), mode) != 0) {
    problem = ErrnoText(temporary);
    unlink(temporary.c_str());
    return -1;
  }
  return out.Release();
}

bool ReplaceWithTemporary(const std::string& temporary, const std::string& path, std::string& problem) {
  struct stat st {};
  // lstat looks at the name itself, so a link counts as a link wherever it points. When nothing
  // stands at path, the rename goes ahead.
  if (lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) {
    problem = path + ": " + FileTypeText(st.st_mode) + "; only a regular file is ever replaced";
    unlink(temporary.c_str());
    return false;
  }
  // rename replaces whatever `path` names, a link included, and never writes through it.
  if (rename(temporary.c_str(), path.c_str()) == 0) return true;
  problem = ErrnoText(path);
  unlink(temporary.c_str());
  return false;
}

bool WriteWholeFile(const std::string& path, std::span<const std::uint8_t> bytes, std::string& problem,
                    std::optional<std::filesystem::perms> permissions) {
  std::string temporary;
  Descriptor out(CreateTemporaryBeside(path, temporary, problem, permissions));
  if (out.get() < 0) return false;
  int error = 0;
  // errno is saved before Close can change it; a failed close is reported only when every write
  // succeeded.
  if (!WriteAll(out.get(), bytes)) error = errno;
  if (!out.Close() && error == 0) error = errno;
  if (error != 0) {
    problem = temporary + ": " + std::strerror(error);
    unlink(temporary.c_str());
    return false;
  }
  return ReplaceWithTemporary(temporary, path, problem);
}

bool WriteStandardOutput(std::span<const std::uint8_t> bytes, std::string& problem) {
  // Flushing stdout first keeps text already buffered there ahead of these bytes, which go
  // straight to the descriptor.
  if (std::fflush(stdout) == 0 && WriteAll(STDOUT_FILENO, bytes)) return true;
  problem = std::string("standard output: ") + std::strerror(errno);
  return false;
}

bool SameFile(const std::string& a, const std::string& b) {
  std::error_code error;
  // The error_code overload does not throw; when equivalence cannot be decided the answer is
  // false.
  return std::filesystem::equivalent(a, b, error) && !error;
}

bool CheckOutputPath(const std::string& out, std::span<const std::string> inputs, std::string& problem) {
  if (out.empty()) {
    problem = "--out is empty: give the name of the file to write";
    return false;
  }
  for (const std::string& input : inputs) {
    if (SameFile(out, input)) {
      problem = "--out " + out + " must not be the input " + input + ": write the result to another file";
      return false;
    }
  }
  return true;
}

bool CheckOutputTarget(const std::string& out, bool replace, std::string& problem) {
  struct stat st {};
  // A name that lstat cannot look at counts as free. A link is judged as a link, not by its
  // target.
  if (lstat(out.c_str(), &st) != 0) return true;
  if (!S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) {
    problem = out + ": " + FileTypeText(st.st_mode) + "; --out names a regular file to write, never replaces this";
    return false;
  }
  if (!replace) {
    problem = out + " already exists; nothing was written (--force replaces it)";
    return false;
  }
  return true;
}

}  // namespace kalibrex::pack
