/*
 * Loads the ASPI library, takes its two entry points, asks how many host adapters it has, and
 * walks every adapter and target to collect CD/DVD devices into DeviceList. EnumerateAspiDevices
 * runs these steps in order: path, load, entry points, support info, adapter inquiry (which sets
 * MaxTargets), then the target scan bounded by MaxTargets. The entry points are shared with the
 * drive command and hold code. ReleaseAspiLibrary lets held drives go before clearing the entry
 * points. Tests install fake entry points instead, which skips loading and leaves AspiLayerError
 * empty.
 */
#include "drive/enumeration.h"

#include <cstring>

#include "drive/device_hold.h"
#include "platform/os/os.h"

namespace kalibrex {

// Each entry is adapter * 256 + target; only the first DeviceCount entries are filled.
std::uint32_t DeviceList[kDeviceListCapacity] = {};
std::uint8_t DeviceCount = 0;
std::uint8_t CurrentDevice = 0;
std::uint8_t MaxTargets = 0;
std::uint32_t DevicesPastCapacity = 0;

aspi::GetASPI32SupportInfoFn GetASPI32SupportInfoEntry = nullptr;
aspi::SendASPI32CommandFn SendASPI32CommandEntry = nullptr;

namespace {

void* g_library = nullptr;
// While true, EnumerateAspiDevices loads nothing and uses the installed entry points as they are.
bool g_fakeEntryPoints = false;

}  // namespace

std::optional<std::string> AspiLibraryPath(std::uint32_t major, std::uint32_t minor, const std::string& systemDir) {
  // (4, 10, dir) gives dir + "\wnaspi32.dll", (4, 3, dir) gives none, and (6, 1, dir) gives the
  // file beside the program whatever dir is.
  if (major == 4) {
    if (minor == 0 || minor == 10 || minor == 90) return systemDir + "\\wnaspi32.dll";
    return std::nullopt;
  }
  return std::string(".\\wnaspi32.dll");
}

bool EnumerateAspiDevices() {
  if (!g_fakeEntryPoints) {
    const os::OsVersion version = os::GetVersion();
    const auto path = AspiLibraryPath(version.major, version.minor, os::GetSystemDirectory());
    // A layer that cannot be loaded, or lacks an entry point, counts as a layer without adapters.
    if (!path) return false;
    g_library = os::LoadLibrary(*path);
    if (!g_library) return false;
    // Either lookup may come back null; the check after this block treats that as no layer, for
    // loaded and fake entry points alike.
    GetASPI32SupportInfoEntry =
        reinterpret_cast<aspi::GetASPI32SupportInfoFn>(os::GetProcAddress(g_library, "GetASPI32SupportInfo"));
    SendASPI32CommandEntry =
        reinterpret_cast<aspi::SendASPI32CommandFn>(os::GetProcAddress(g_library, "SendASPI32Command"));
  }
  if (!GetASPI32SupportInfoEntry || !SendASPI32CommandEntry) return false;

  // Low byte is the adapter count and the next byte the status: a value of 0x0103 gives 3 adapters
  // and status 0x01.
  const std::uint32_t support = GetASPI32SupportInfoEntry();
  const auto adapterCount = static_cast<std::uint8_t>(support & 0xFF);
  const auto status = static_cast<std::uint8_t>((support >> 8) & 0xFF);
  if (adapterCount == 0 || status != aspi::SS_COMP) return false;
  // Must come before the scan, since it sets MaxTargets; left at 0, the scan would ask no target
  // at all.
  if (!InquireHostAdapters(adapterCount)) return false;
  return ScanAspiTargets(adapterCount);
}

bool InquireHostAdapters(std::uint8_t adapterCount) {
  bool anyAnswered = false;
  for (unsigned adapter = 0; adapter < adapterCount; ++adapter) {
    aspi::SRB_HAInquiry srb;
    std::memset(&srb, 0, sizeof srb);
    srb.SRB_Cmd = aspi::SC_HA_INQUIRY;
    srb.SRB_HaId = static_cast<std::uint8_t>(adapter);
    if (SendASPI32CommandEntry(&srb) != aspi::SS_COMP) continue;
    // One count for every adapter: the last adapter that answered sets it.
    MaxTargets = srb.HA_Unique[3] == 0 ? 8 : srb.HA_Unique[3];
    anyAnswered = true;
  }
  // True when at least one adapter answered; adapters that did not are skipped.
  return anyAnswered;
}

bool ScanAspiTargets(std::uint8_t adapterCount) {
  bool anyAnswered = false;
  for (unsigned adapter = 0; adapter < adapterCount; ++adapter) {
    for (unsigned target = 0; target < MaxTargets; ++target) {
      aspi::SRB_GDEVBlock srb;
      std::memset(&srb, 0, sizeof srb);
      srb.SRB_Cmd = aspi::SC_GET_DEV_TYPE;
      srb.SRB_HaId = static_cast<std::uint8_t>(adapter);
      srb.SRB_Target = static_cast<std::uint8_t>(target);
      srb.SRB_Lun = 0;
      if (SendASPI32CommandEntry(&srb) != aspi::SS_COMP) continue;
      anyAnswered = true;
      // The list holds 8 drives; drives found after that are left out.
      if (srb.SRB_DeviceType == kDeviceTypeCdDvd) {
        if (DeviceCount < kDeviceListCapacity) {
          // Adapter 1, target 3 is stored as 259 (0x0103).
          DeviceList[DeviceCount++] = adapter * 256 + target;
        } else {
          ++DevicesPastCapacity;
        }
      }
    }
  }
  return anyAnswered;
}

std::string AspiLayerError() {
  if (g_fakeEntryPoints) return std::string();
  return os::LastLibraryError();
}

std::string DeviceName(std::uint8_t device) {
  // An index at or past DeviceCount gives an empty name without asking the layer.
  if (device >= DeviceCount) return std::string();
  const std::uint32_t id = DeviceList[device];
  if (SendASPI32CommandEntry) {
    aspi::SRB_KxDeviceName srb;
    std::memset(&srb, 0, sizeof srb);
    srb.SRB_Cmd = aspi::SC_KX_DEVICE_NAME;
    srb.SRB_HaId = static_cast<std::uint8_t>(id >> 8);
    srb.SRB_Target = static_cast<std::uint8_t>(id & 0xFF);
    if (SendASPI32CommandEntry(&srb) == aspi::SS_COMP) {
      // The last byte is forced to 0 so a name that fills the field still ends inside it; an empty
      // name falls through to the address.
      srb.SRB_Name[sizeof srb.SRB_Name - 1] = '\0';
      if (srb.SRB_Name[0] != '\0') return srb.SRB_Name;
    }
  }
  // Id 0x0103 gives "adapter 1 target 3".
  return "adapter " + std::to_string(id >> 8) + " target " + std::to_string(id & 0xFF);
}

// Fake entry points count as a held layer even with no library loaded.
bool AspiLibraryHeld() { return g_library != nullptr || g_fakeEntryPoints; }

void ReleaseAspiLibrary() {
  // Every ending comes through here: the drives held for the run are let go while the layer is still there.
  ReleaseAllDevices();
  // Only a loaded library is freed; fake entry points are simply forgotten below.
  if (g_library) os::FreeLibrary(g_library);
  g_library = nullptr;
  g_fakeEntryPoints = false;
  GetASPI32SupportInfoEntry = nullptr;
  SendASPI32CommandEntry = nullptr;
}

void InstallAspiEntryPointsForTests(aspi::GetASPI32SupportInfoFn support, aspi::SendASPI32CommandFn send) {
  GetASPI32SupportInfoEntry = support;
  SendASPI32CommandEntry = send;
  g_fakeEntryPoints = true;
}

void ResetEnumerationState() {
  // Runs first, so held drives are released through entry points that still exist; the hold flags
  // and refusal reasons are cleared next.
  ReleaseAspiLibrary();
  ResetHoldState();
  std::memset(DeviceList, 0, sizeof DeviceList);
  DeviceCount = 0;
  CurrentDevice = 0;
  MaxTargets = 0;
  DevicesPastCapacity = 0;
}

}  // namespace kalibrex
