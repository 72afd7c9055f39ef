// Writing the archives of a bundle: a gzip-compressed tar for Linux, a zip for Windows, through libarchive.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kalibrex::pack {

struct ArchiveFile {
  std::string name;  // the file's name inside the archive's top folder
  const std::vector<std::uint8_t>* bytes = nullptr;
  int mode = 0644;
};

enum class ArchiveFormat { TarGz, Zip };

// Writes `files` under the top folder `folder` to `path`, through a temporary file beside it, so that a failed
// run never leaves half an archive behind. False with `problem` set.
bool WriteArchive(const std::string& path, ArchiveFormat format, const std::string& folder,
                  const std::vector<ArchiveFile>& files, std::string& problem);

}  // namespace kalibrex::pack
