/*
 * Writes a folder of files into a tar.gz or zip archive through libarchive, which is opened with
 * dlopen and resolved into a table of function pointers on first use. WriteArchive gets that
 * table, opens a temporary file beside the destination and hands its descriptor to WriteTo.
 * WriteTo sets the format, then writes the folder's directory entry and each file beneath it, then
 * closes the archive. Only a fully written and closed temporary replaces the destination; on any
 * failure it is unlinked and `problem` says why.
 */
#include "tools/packing/archive_writer.h"

#include <archive.h>
#include <archive_entry.h>
#include <dlfcn.h>
#include <unistd.h>

#include <ctime>
#include <memory>

#include "tools/packing/file_io.h"

namespace kalibrex::pack {

namespace {

// libarchive is loaded when an archive is written, not at every start of the tool: it brings a dozen libraries
// (ICU and libxml2 among them) whose loading took longer than a whole extract's own work. Loaded by its soname,
// through the system's search path, as the dynamic linker would have loaded it.
constexpr const char* kLibArchive = "libarchive.so.13";

// clang-format off
#define KALIBREX_LIBARCHIVE_FUNCTIONS(X) \
  X(archive_entry_free) \
  X(archive_entry_new) \
  X(archive_entry_set_filetype) \
  X(archive_entry_set_mtime) \
  X(archive_entry_set_pathname) \
  X(archive_entry_set_perm) \
  X(archive_entry_set_size) \
  X(archive_error_string) \
  X(archive_write_add_filter_gzip) \
  X(archive_write_close) \
  X(archive_write_data) \
  X(archive_write_free) \
  X(archive_write_header) \
  X(archive_write_new) \
  X(archive_write_open_fd) \
  X(archive_write_set_format_pax_restricted) \
  X(archive_write_set_format_zip) \
  X(archive_write_zip_set_compression_deflate)
// clang-format on

struct LibArchive {
// Each member has the exact pointer type of the libarchive function with the same name, so calls
// through the table are checked against the library's own declarations.
#define KALIBREX_MEMBER(name) decltype(&::name) name = nullptr;
  KALIBREX_LIBARCHIVE_FUNCTIONS(KALIBREX_MEMBER)
#undef KALIBREX_MEMBER
};

// The flag is set only after every name has resolved, so after a failed load the next call tries
// the whole load again. On failure `problem` names the library or the missing symbol, and nullptr
// is returned.
const LibArchive* LoadLibArchive(std::string& problem) {
  static LibArchive lib;
  static bool loaded = false;
  if (loaded) return &lib;
  // RTLD_NOW resolves all of the library's own undefined symbols here, so a dependency that cannot
  // be resolved fails this call rather than a later one.
  void* handle = dlopen(kLibArchive, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = dlerror();
    problem = std::string("cannot load ") + kLibArchive + ": " + (why ? why : "unknown reason");
    return nullptr;
  }
// Expands to one lookup per listed name; the first symbol that is absent ends the load.
#define KALIBREX_RESOLVE(name)                                           \
  lib.name = reinterpret_cast<decltype(lib.name)>(dlsym(handle, #name)); \
  if (lib.name == nullptr) {                                             \
    problem = std::string(kLibArchive) + " has no " #name;               \
    return nullptr;                                                      \
  }
  KALIBREX_LIBARCHIVE_FUNCTIONS(KALIBREX_RESOLVE)
#undef KALIBREX_RESOLVE
  loaded = true;
  return &lib;
}

// Always returns false, so callers can write `return Failed(...)`. The message is libarchive's
// text for this handle, prefixed with the temporary file's path.
bool Failed(const LibArchive& lib, archive* a, const std::string& path, std::string& problem) {
  const char* why = lib.archive_error_string(a);
  problem = path + ": " + (why ? why : "cannot write the archive");
  return false;
}

// A non-null `bytes` makes a regular file; null makes a directory of size 0. Returns false without
// a message, because the caller asks the archive handle for the reason. The unique_ptr frees the
// entry on every return.
bool AddEntry(const LibArchive& lib, archive* a, const std::string& name, const std::vector<std::uint8_t>* bytes,
              int mode, std::time_t when) {
  auto freeEntry = [&lib](archive_entry* e) { lib.archive_entry_free(e); };
  std::unique_ptr<archive_entry, decltype(freeEntry)> entry(lib.archive_entry_new(), freeEntry);
  lib.archive_entry_set_pathname(entry.get(), name.c_str());
  lib.archive_entry_set_filetype(entry.get(), bytes ? AE_IFREG : AE_IFDIR);
  lib.archive_entry_set_perm(entry.get(), static_cast<mode_t>(mode));
  lib.archive_entry_set_size(entry.get(), bytes ? static_cast<la_int64_t>(bytes->size()) : 0);
  lib.archive_entry_set_mtime(entry.get(), when, 0);
  if (lib.archive_write_header(a, entry.get()) != ARCHIVE_OK) return false;
  // An empty file needs only its header. A short write counts as a failure.
  if (bytes && !bytes->empty() &&
      lib.archive_write_data(a, bytes->data(), bytes->size()) != static_cast<la_ssize_t>(bytes->size())) {
    return false;
  }
  return true;
}

bool WriteTo(const LibArchive& lib, int fd, const std::string& temporary, ArchiveFormat format,
             const std::string& folder, const std::vector<ArchiveFile>& files, std::string& problem) {
  auto freeArchive = [&lib](archive* a) { lib.archive_write_free(a); };
  std::unique_ptr<archive, decltype(freeArchive)> a(lib.archive_write_new(), freeArchive);
  if (!a) {
    problem = "cannot start an archive";
    return false;
  }
  int set = ARCHIVE_OK;
  // Tar uses restricted pax with a gzip filter; any other format value gets zip with deflate. All
  // of this is set before the open below, as libarchive requires.
  if (format == ArchiveFormat::TarGz) {
    set = lib.archive_write_set_format_pax_restricted(a.get());
    if (set == ARCHIVE_OK) set = lib.archive_write_add_filter_gzip(a.get());
  } else {
    set = lib.archive_write_set_format_zip(a.get());
    if (set == ARCHIVE_OK) set = lib.archive_write_zip_set_compression_deflate(a.get());
  }
  if (set != ARCHIVE_OK || lib.archive_write_open_fd(a.get(), fd) != ARCHIVE_OK) {
    return Failed(lib, a.get(), temporary, problem);
  }
  // Every entry gets this one timestamp.
  const std::time_t now = std::time(nullptr);
  // The folder entry comes first, and each file is placed under it: folder "kx" and file "run.sh"
  // give "kx/run.sh".
  if (!AddEntry(lib, a.get(), folder + "/", nullptr, 0755, now)) return Failed(lib, a.get(), temporary, problem);
  for (const ArchiveFile& file : files) {
    if (!AddEntry(lib, a.get(), folder + "/" + file.name, file.bytes, file.mode, now)) {
      return Failed(lib, a.get(), temporary, problem);
    }
  }
  // Closing writes what finishes the archive, such as the gzip trailer or the zip central
  // directory, so an error here leaves an unusable file.
  if (lib.archive_write_close(a.get()) != ARCHIVE_OK) return Failed(lib, a.get(), temporary, problem);
  return true;
}

}  // namespace

bool WriteArchive(const std::string& path, ArchiveFormat format, const std::string& folder,
                  const std::vector<ArchiveFile>& files, std::string& problem) {
  const LibArchive* lib = LoadLibArchive(problem);
  if (lib == nullptr) return false;
  // The same exclusive temporary file as every other output of the tool: a link planted beside `path` is never
  // written through.
  std::string temporary;
  const int fd = CreateTemporaryBeside(path, temporary, problem);
  if (fd < 0) return false;
  const bool written = WriteTo(*lib, fd, temporary, format, folder, files, problem);
  // The descriptor is closed whether or not writing succeeded. A close error counts as a failure,
  // because the data may not have reached the file.
  const bool closed = close(fd) == 0;
  if (!written || !closed) {
    // Only a close failure needs a new message; a write failure keeps WriteTo's.
    if (written) problem = temporary + ": cannot write the archive";
    unlink(temporary.c_str());
    return false;
  }
  return ReplaceWithTemporary(temporary, path, problem);
}

}  // namespace kalibrex::pack
