// Finding the CD/DVD drives among the Windows CD-ROM devices (\\.\CdRom0, \\.\CdRom1...).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/aspi-spti/spti_platform.h"
#include "platform/aspi-spti/spti_records.h"

namespace kalibrex::aspi_spti {

// SCSI peripheral device type of a CD/DVD drive.
inline constexpr std::uint8_t kOpticalDeviceType = 5;

// Device numbers tried: Windows numbers CD-ROM devices densely from 0, but a drive unplugged while others stay
// leaves a gap, so the scan does not stop at the first missing number.
inline constexpr int kCdRomNumbers = 32;

struct OpticalDrive {
  std::string path;      // "\\.\CdRom0"
  std::string identity;  // "VENDOR PRODUCT REVISION" from the device descriptor; empty when it gave none
  std::optional<ScsiAddress> address;
};

// What a device descriptor block of `size` bytes says; nothing outside the block is read.
struct DescriptorFacts {
  std::optional<std::uint8_t> device_type;  // nullopt when the block is too short to hold it
  std::string identity;
};
DescriptorFacts ReadDeviceDescriptor(const std::uint8_t* block, std::size_t size);

// The CD-ROM devices that are CD/DVD drives, in ascending device number. A missing number is passed over, and so
// is a device whose descriptor gives another type. A device that cannot be opened even for queries is kept: its
// name already says it is a CD-ROM device, and the open for commands will tell the user why it cannot be used.
std::vector<OpticalDrive> FindOpticalDrives(SptiPlatform& platform);

// "\\.\CdRom0 (VENDOR PRODUCT REVISION)", or the path alone: how messages name a drive.
std::string DriveLabel(const OpticalDrive& drive);

}  // namespace kalibrex::aspi_spti
