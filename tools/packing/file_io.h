// Whole-file reads and writes for the packaging tool.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace kalibrex::pack {

// What an input file is for, and the most bytes such a file can have.
struct InputKind {
  const char* what;  // "a program", "a firmware image"...
  std::uint64_t limit;
};
inline constexpr InputKind kProgramInput = {"a program", std::uint64_t{256} << 20};
inline constexpr InputKind kImageInput = {"a firmware image", 0x200000};
inline constexpr InputKind kLibraryInput = {"a drive layer library", std::uint64_t{256} << 20};

// A regular input file of at most `kind.limit` bytes, open for reading in pieces. Anything else (a directory, a
// FIFO, a device, a socket) is refused before a byte is read, and nothing waits: the file is opened without
// blocking.
class InputFile {
 public:
  InputFile() = default;
  ~InputFile();
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;

  bool Open(const std::string& path, const InputKind& kind, std::string& problem);
  std::uint64_t Size() const { return size_; }
  const std::string& Path() const { return path_; }
  // Fills `out` from `offset` on; false with `problem` when the file ends before.
  bool ReadAt(std::uint64_t offset, std::span<std::uint8_t> out, std::string& problem) const;
  // The whole file, mapped read-only until the InputFile is closed: a search over megabytes without copying
  // them. Should someone cut the file short meanwhile, the bytes that vanished raise SIGBUS; the tool then says
  // so and ends with exit code 1 rather than without a word.
  bool Map(std::span<const std::uint8_t>& bytes, std::string& problem);

 private:
  int fd_ = -1;
  std::uint64_t size_ = 0;
  std::string path_;
  void* map_ = nullptr;
};

// Reads a whole regular file of at most `kind.limit` bytes, opened and checked as InputFile does.
bool ReadWholeFile(const std::string& path, const InputKind& kind, std::vector<std::uint8_t>& bytes,
                   std::string& problem);

// Writes through a new temporary file in the output's folder, created exclusively (a file or link planted under
// any name is never opened), then renamed into place: a failed run never leaves a half-written file, and a link
// at `path` is replaced, never followed. `permissions`, when given, are the new file's permission bits;
// otherwise 0666 less the umask.
bool WriteWholeFile(const std::string& path, std::span<const std::uint8_t> bytes, std::string& problem,
                    std::optional<std::filesystem::perms> permissions = std::nullopt);

// The two halves of WriteWholeFile, for writers that need a descriptor of their own: a new temporary file
// beside `path`, created exclusively (its descriptor, or -1 with `problem`; `temporary` gets its name), and the
// rename of that file over `path`, which removes the temporary file when it fails (and refuses, as
// CheckOutputTarget does, to replace anything at `path` but a regular file or a link).
int CreateTemporaryBeside(const std::string& path, std::string& temporary, std::string& problem,
                          std::optional<std::filesystem::perms> permissions = std::nullopt);
bool ReplaceWithTemporary(const std::string& temporary, const std::string& path, std::string& problem);

// Writes `bytes` to standard output (after whatever stdout holds buffered).
bool WriteStandardOutput(std::span<const std::uint8_t> bytes, std::string& problem);

// True when both paths name one existing file (through links or other names included).
bool SameFile(const std::string& a, const std::string& b);

// The --out value: a file name that is none of the command's inputs. False with `problem` otherwise.
bool CheckOutputPath(const std::string& out, std::span<const std::string> inputs, std::string& problem);

// What already stands at `out`: nothing, or (when `replace`, the --force of a command) a regular file or a
// symbolic link, which the write replaces. A directory, device, FIFO or socket is never replaced: renaming a
// file over a device node would take the node away. False with `problem` otherwise.
bool CheckOutputTarget(const std::string& out, bool replace, std::string& problem);

}  // namespace kalibrex::pack
