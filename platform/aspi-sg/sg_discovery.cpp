#include "platform/aspi-sg/sg_discovery.h"

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <system_error>
#include <utility>

namespace kalibrex::aspi_sg {
namespace {

namespace fs = std::filesystem;

// The number after "sg", or nullopt for any other name.
std::optional<unsigned> SgNumber(const std::string& name) {
  if (name.size() < 3 || name.compare(0, 2, "sg") != 0) return std::nullopt;
  unsigned value = 0;
  const char* first = name.data() + 2;
  const char* last = name.data() + name.size();
  const auto [end, error] = std::from_chars(first, last, value);
  if (error != std::errc() || end != last) return std::nullopt;
  return value;
}

// The peripheral type sysfs shows for the device, as written by the kernel ("5\n").
std::optional<int> ReadDeviceType(const fs::path& type_file) {
  std::ifstream in(type_file);
  std::string text;
  if (!std::getline(in, text)) return std::nullopt;
  int value = 0;
  const char* last = text.data() + text.size();
  const auto [end, error] = std::from_chars(text.data(), last, value);
  if (error != std::errc() || end != last) return std::nullopt;
  return value;
}

}  // namespace

std::optional<std::vector<std::string>> FindOpticalNodes(const std::string& sysfs_root) {
  const fs::path class_dir = fs::path(sysfs_root) / "class" / "scsi_generic";
  std::error_code error;
  fs::directory_iterator entries(class_dir, error);
  if (error) return std::nullopt;

  std::vector<std::pair<unsigned, std::string>> found;
  for (const fs::directory_entry& entry : entries) {
    const std::string name = entry.path().filename().string();
    const std::optional<unsigned> number = SgNumber(name);
    if (!number) continue;
    if (ReadDeviceType(entry.path() / "device" / "type") != kOpticalDeviceType) continue;
    found.emplace_back(*number, name);
  }
  // Directory order is arbitrary; sg numbers follow the order in which the kernel attached the devices.
  std::sort(found.begin(), found.end());

  std::vector<std::string> names;
  names.reserve(found.size());
  for (auto& [number, name] : found) names.push_back(std::move(name));
  return names;
}

std::optional<std::string> FindBlockDevice(const std::string& sysfs_root, const std::string& sg_name) {
  const fs::path block_dir = fs::path(sysfs_root) / "class" / "scsi_generic" / sg_name / "device" / "block";
  std::error_code error;
  fs::directory_iterator entries(block_dir, error);
  if (error) return std::nullopt;
  std::vector<std::string> names;
  for (const fs::directory_entry& entry : entries) names.push_back(entry.path().filename().string());
  // A SCSI device has one block device at most; the first by name keeps the choice stable all the same.
  std::sort(names.begin(), names.end());
  if (names.empty()) return std::nullopt;
  return names.front();
}

}  // namespace kalibrex::aspi_sg
