#include "tools/packing/file_io.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <system_error>

namespace kalibrex::pack {

bool ReadWholeFile(const std::string& path, std::vector<std::uint8_t>& bytes, std::string& problem) {
  std::error_code error;
  if (std::filesystem::is_directory(path, error)) {
    problem = path + ": is a directory";
    return false;
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    problem = path + ": " + std::strerror(errno);
    return false;
  }
  bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  if (in.bad()) {
    problem = path + ": read error";
    return false;
  }
  return true;
}

bool WriteWholeFile(const std::string& path, const std::vector<std::uint8_t>& bytes, std::string& problem,
                    std::optional<std::filesystem::perms> permissions) {
  const std::string temporary = path + ".kalibrex-pack.tmp";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    if (!out) {
      problem = temporary + ": " + std::strerror(errno);
      return false;
    }
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    out.close();
    if (!out) {
      problem = temporary + ": write error";
      std::filesystem::remove(temporary);
      return false;
    }
  }
  std::error_code error;
  if (permissions) std::filesystem::permissions(temporary, *permissions, error);
  if (!error) std::filesystem::rename(temporary, path, error);
  if (error) {
    problem = path + ": " + error.message();
    std::filesystem::remove(temporary, error);
    return false;
  }
  return true;
}

bool SameFile(const std::string& a, const std::string& b) {
  std::error_code error;
  return std::filesystem::equivalent(a, b, error) && !error;
}

}  // namespace kalibrex::pack
