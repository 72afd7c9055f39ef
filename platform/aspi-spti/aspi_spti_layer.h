// The ASPI layer over the Windows SCSI pass-through: wnaspi32.dll for real drives on Windows 7 and later, which
// ship no ASPI layer of their own. The library exports only GetASPI32SupportInfo and SendASPI32Command
// (platform/aspi/aspi_records.h); this header is for the layer's own tests.
//
// Device mapping: every CD/DVD drive among \\.\CdRom0 to \\.\CdRom31 is a target of host adapter 0, numbered
// 0, 1, 2... in ascending CdRom number, each at LUN 0. No other kind of device is presented, so no command of
// this program can reach a disk. There is one adapter when at least one drive was found and none otherwise.
// Drives are found once, on the first call into the layer, so target numbers stay put for the life of the process.
//
// Completion: an execute request that the layer accepts returns SS_PENDING at once and is carried out on a worker
// thread, which fills the data buffer, SRB_HaStat, SRB_TargStat and SenseArea, stores SRB_Status last, and then
// calls the post procedure (SRB_POSTING) or sets the event (SRB_EVENT_NOTIFY) named by SRB_PostProc.
//
// Holding: SC_KX_HOLD_DEVICE (aspi_records.h) holds a drive for this process alone on the handle its commands
// use (spti_hold.h) and gives it back; forgetting the drives (unloading, InstallPlatformForTests) gives back
// every hold before it closes the handles.
#pragma once

#include <cstdint>

#include "platform/aspi-spti/spti_platform.h"

namespace kalibrex::aspi_spti {

// SRB_Flags of an execute request that ask to be told when it ends, and the status of a request whose flags
// contradict each other.
inline constexpr std::uint8_t SRB_POSTING = 0x01;
inline constexpr std::uint8_t SRB_EVENT_NOTIFY = 0x40;
inline constexpr std::uint8_t SS_INVALID_SRB = 0xE0;

// Replaces the host back-end (nullptr brings it back) and forgets the drives found so far, closing their handles
// through the back-end that opened them, so that the next call discovers afresh. No request may be in progress.
void InstallPlatformForTests(SptiPlatform* platform);

}  // namespace kalibrex::aspi_spti
