#include "tools/packing/archive_writer.h"

#include <archive.h>
#include <archive_entry.h>

#include <ctime>
#include <filesystem>
#include <memory>
#include <system_error>

namespace kalibrex::pack {

namespace {

struct ArchiveCloser {
  void operator()(archive* a) const { archive_write_free(a); }
};
struct EntryFreer {
  void operator()(archive_entry* e) const { archive_entry_free(e); }
};

bool Failed(archive* a, const std::string& path, std::string& problem) {
  const char* why = archive_error_string(a);
  problem = path + ": " + (why ? why : "cannot write the archive");
  return false;
}

bool AddEntry(archive* a, const std::string& name, const std::vector<std::uint8_t>* bytes, int mode, std::time_t when) {
  std::unique_ptr<archive_entry, EntryFreer> entry(archive_entry_new());
  archive_entry_set_pathname(entry.get(), name.c_str());
  archive_entry_set_filetype(entry.get(), bytes ? AE_IFREG : AE_IFDIR);
  archive_entry_set_perm(entry.get(), static_cast<mode_t>(mode));
  archive_entry_set_size(entry.get(), bytes ? static_cast<la_int64_t>(bytes->size()) : 0);
  archive_entry_set_mtime(entry.get(), when, 0);
  if (archive_write_header(a, entry.get()) != ARCHIVE_OK) return false;
  if (bytes && !bytes->empty() &&
      archive_write_data(a, bytes->data(), bytes->size()) != static_cast<la_ssize_t>(bytes->size())) {
    return false;
  }
  return true;
}

bool WriteTo(const std::string& temporary, ArchiveFormat format, const std::string& folder,
             const std::vector<ArchiveFile>& files, std::string& problem) {
  std::unique_ptr<archive, ArchiveCloser> a(archive_write_new());
  if (!a) {
    problem = "cannot start an archive";
    return false;
  }
  int set = ARCHIVE_OK;
  if (format == ArchiveFormat::TarGz) {
    set = archive_write_set_format_pax_restricted(a.get());
    if (set == ARCHIVE_OK) set = archive_write_add_filter_gzip(a.get());
  } else {
    set = archive_write_set_format_zip(a.get());
    if (set == ARCHIVE_OK) set = archive_write_zip_set_compression_deflate(a.get());
  }
  if (set != ARCHIVE_OK || archive_write_open_filename(a.get(), temporary.c_str()) != ARCHIVE_OK) {
    return Failed(a.get(), temporary, problem);
  }
  const std::time_t now = std::time(nullptr);
  if (!AddEntry(a.get(), folder + "/", nullptr, 0755, now)) return Failed(a.get(), temporary, problem);
  for (const ArchiveFile& file : files) {
    if (!AddEntry(a.get(), folder + "/" + file.name, file.bytes, file.mode, now)) {
      return Failed(a.get(), temporary, problem);
    }
  }
  if (archive_write_close(a.get()) != ARCHIVE_OK) return Failed(a.get(), temporary, problem);
  return true;
}

}  // namespace

bool WriteArchive(const std::string& path, ArchiveFormat format, const std::string& folder,
                  const std::vector<ArchiveFile>& files, std::string& problem) {
  const std::string temporary = path + ".kalibrex-pack.tmp";
  std::error_code error;
  if (!WriteTo(temporary, format, folder, files, problem)) {
    std::filesystem::remove(temporary, error);
    return false;
  }
  std::filesystem::rename(temporary, path, error);
  if (error) {
    problem = path + ": " + error.message();
    std::filesystem::remove(temporary, error);
    return false;
  }
  return true;
}

}  // namespace kalibrex::pack
