// Finding the CD/DVD drives among the SCSI generic devices listed in sysfs.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace kalibrex::aspi_sg {

// SCSI peripheral device type of a CD/DVD drive.
inline constexpr int kOpticalDeviceType = 5;

// Names ("sg1", "sg10"...) of the entries of <sysfs_root>/class/scsi_generic whose device/type is 5, in ascending
// sg number. Entries with an unreadable or malformed type are skipped. nullopt when the class directory is missing,
// that is when the sg driver is not loaded.
std::optional<std::vector<std::string>> FindOpticalNodes(const std::string& sysfs_root);

// The block device ("sr0") the kernel's CD/DVD driver made for the same SCSI device as the sg node `sg_name`
// (<sysfs_root>/class/scsi_generic/<sg_name>/device/block/<name>), or nullopt when there is none.
std::optional<std::string> FindBlockDevice(const std::string& sysfs_root, const std::string& sg_name);

}  // namespace kalibrex::aspi_sg
