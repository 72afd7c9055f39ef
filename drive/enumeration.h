// The drives found through the ASPI layer at start, and the layer's library and entry points.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/aspi/aspi_records.h"

namespace kalibrex {

inline constexpr std::uint8_t kDeviceListCapacity = 8;
inline constexpr std::uint8_t kDeviceTypeCdDvd = 5;

// Host adapter in bits 15..8, target id in bits 7..0; the logical unit is always 0.
extern std::uint32_t DeviceList[kDeviceListCapacity];
extern std::uint8_t DeviceCount;
extern std::uint8_t CurrentDevice;
extern std::uint8_t MaxTargets;

extern aspi::GetASPI32SupportInfoFn GetASPI32SupportInfoEntry;
extern aspi::SendASPI32CommandFn SendASPI32CommandEntry;

// The library path for a version: the system directory on major version 4 with minor 0, 10 or 90, the file
// beside the program (".\wnaspi32.dll") on any other major version, none otherwise.
std::optional<std::string> AspiLibraryPath(std::uint32_t major, std::uint32_t minor, const std::string& systemDir);

bool EnumerateAspiDevices();
// CD/DVD devices found after the DeviceList was full: left out.
extern std::uint32_t DevicesPastCapacity;
// Why the layer could not be loaded or used; empty when it could.
std::string AspiLayerError();
// The layer's name for the drive at a DeviceList index (a device path), or its address when the layer has none.
std::string DeviceName(std::uint8_t device);
bool InquireHostAdapters(std::uint8_t adapterCount);
bool ScanAspiTargets(std::uint8_t adapterCount);

bool AspiLibraryHeld();
// Releases the library and forgets its entry points: no command can reach a drive afterwards.
void ReleaseAspiLibrary();

// Tests: use these entry points as if a library had been loaded.
void InstallAspiEntryPointsForTests(aspi::GetASPI32SupportInfoFn support, aspi::SendASPI32CommandFn send);
void ResetEnumerationState();

}  // namespace kalibrex
