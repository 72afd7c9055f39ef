/*
 * Finds the CD/DVD drives by trying every CdRom number from 0 to kCdRomNumbers - 1 in turn. Each
 * device is opened for queries only and asked for its storage device descriptor and its SCSI
 * address, and the handle is closed again before the next number. ReadDeviceDescriptor takes the
 * device type byte and the vendor, product and revision strings from the descriptor, and FieldAt
 * and StringAt keep every read inside the bytes the driver returned. DriveLabel builds the name
 * that messages use from what the scan recorded.
 */
#include "platform/aspi-spti/spti_discovery.h"

#include <algorithm>
#include <cstring>

namespace kalibrex::aspi_spti {
namespace {

// Room for the fixed descriptor head plus the strings that follow it; the byte count the driver
// reports is capped to this before parsing.
constexpr std::size_t kDescriptorRoom = 1024;

// The zero-terminated string at `offset`, cut at the block's end, without its padding blanks.
std::string StringAt(const std::uint8_t* block, std::size_t size, std::uint32_t offset) {
  // Offset 0 means "none"; an offset inside the fixed head would read numbers as text.
  if (offset < offsetof(StorageDeviceDescriptor, RawDeviceProperties) || offset >= size) return {};
  std::string text;
  // Stops at the terminator or at the block's end, so a string with no terminator is cut rather
  // than read past `size`.
  for (std::size_t i = offset; i < size && block[i] != 0; ++i) text.push_back(static_cast<char>(block[i]));
  const auto first = text.find_first_not_of(' ');
  if (first == std::string::npos) return {};
  // Example: "  ACME  " gives first = 2 and last = 5, so substr(2, 4) is "ACME". A string of
  // blanks only has already returned empty above.
  return text.substr(first, text.find_last_not_of(' ') - first + 1);
}

std::uint32_t FieldAt(const std::uint8_t* block, std::size_t size, std::size_t offset) {
  std::uint32_t value = 0;
  // A field that does not fit in the block reads as 0, which StringAt treats as no string.
  if (offset + sizeof value <= size) std::memcpy(&value, block + offset, sizeof value);
  return value;
}

bool IsMissing(std::uint32_t error) { return error == kErrorFileNotFound || error == kErrorPathNotFound; }

}  // namespace

DescriptorFacts ReadDeviceDescriptor(const std::uint8_t* block, std::size_t size) {
  DescriptorFacts facts;
  // A block that ends before the type byte leaves device_type empty, and the caller then keeps the
  // device.
  if (size > offsetof(StorageDeviceDescriptor, DeviceType)) {
    facts.device_type = block[offsetof(StorageDeviceDescriptor, DeviceType)];
  }
  for (const std::size_t field :
       {offsetof(StorageDeviceDescriptor, VendorIdOffset), offsetof(StorageDeviceDescriptor, ProductIdOffset),
        offsetof(StorageDeviceDescriptor, ProductRevisionOffset)}) {
    const std::string part = StringAt(block, size, FieldAt(block, size, field));
    // Empty parts are skipped so no blank is doubled: vendor "ACME", no product and revision "1.0"
    // give "ACME 1.0".
    if (part.empty()) continue;
    if (!facts.identity.empty()) facts.identity += ' ';
    facts.identity += part;
  }
  return facts;
}

std::vector<OpticalDrive> FindOpticalDrives(SptiPlatform& platform) {
  std::vector<OpticalDrive> drives;
  for (int number = 0; number < kCdRomNumbers; ++number) {
    OpticalDrive drive;
    // Appended rather than "literal" + to_string, which GCC 12 warns about wrongly (-Wrestrict).
    drive.path = "\\\\.\\CdRom";
    drive.path += std::to_string(number);
    DeviceHandle handle = 0;
    const std::uint32_t error = platform.Open(drive.path, Access::kQuery, handle);
    // A missing number is passed over without ending the scan, because numbering can have gaps.
    if (IsMissing(error)) continue;
    // Any other open failure keeps the device by its name alone, with no identity and no address.
    if (error != 0) {
      drives.push_back(drive);
      continue;
    }

    StoragePropertyQuery query{};
    query.PropertyId = kStorageDeviceProperty;
    query.QueryType = kPropertyStandardQuery;
    alignas(StorageDeviceDescriptor) std::uint8_t block[kDescriptorRoom] = {};
    std::uint32_t returned = 0;
    // Stays true when the property request fails, so only a descriptor that names another type
    // drops the device.
    bool optical = true;
    if (platform.Control(handle, kIoctlStorageQueryProperty, &query, sizeof query, block, sizeof block, returned) ==
        0) {
      const DescriptorFacts facts = ReadDeviceDescriptor(block, std::min<std::size_t>(returned, sizeof block));
      optical = !facts.device_type || *facts.device_type == kOpticalDeviceType;
      drive.identity = facts.identity;
    }

    ScsiAddress address{};
    address.Length = sizeof address;
    // The address is asked for only for a device that is kept. A failed request or a short answer
    // leaves `address` empty.
    if (optical &&
        platform.Control(handle, kIoctlScsiGetAddress, nullptr, 0, &address, sizeof address, returned) == 0 &&
        returned >= sizeof address) {
      drive.address = address;
    }
    // Only the query handle is opened here, and it is closed for kept and dropped devices alike.
    platform.Close(handle);
    if (optical) drives.push_back(drive);
  }
  return drives;
}

std::string DriveLabel(const OpticalDrive& drive) {
  return drive.identity.empty() ? drive.path : drive.path + " (" + drive.identity + ")";
}

}  // namespace kalibrex::aspi_spti
