// Serves one simulated drive of a scenario to the kernel's SCSI target: each command from the ring goes to the
// drive model, its data between the ring and the model, its answer back as SCSI status and sense, and a line
// into the transcript, in the format of the ASPI simulated layer's.
//
// What the kernel lets through limits what the drive sees: the ring gives the CDB only as long as the opcode's
// group says (bytes 10 and 11 of a vendor command 0xC0-0xFF never arrive and read as zero), and one command
// carries at most 1 MiB.
#pragma once

#include <cstdint>
#include <functional>
#include <span>

#include "platform/drive-tcmu/tcmu_ring.h"
#include "platform/sim-drive/sim_drive.h"
#include "platform/sim-drive/transcript.h"

namespace kalibrex::drive_tcmu {

// SCSI status for a failure without sense data (a drive that did not answer as it should): TASK ABORTED ends
// the command at once, where CHECK CONDITION without sense would start the kernel's error recovery.
inline constexpr std::uint8_t kStatusTaskAborted = 0x40;

struct DriveAddress {
  std::uint8_t ha = 0;
  std::uint8_t target = 0;
  std::uint8_t lun = 0;
};

class DriveServer {
 public:
  // `sleep` waits out a command's delay; false when the handler is stopping (the command then ends at once).
  DriveServer(sim_drive::SimDrive& drive, sim_drive::Transcript& transcript, DriveAddress address,
              std::function<bool(double)> sleep)
      : drive_(drive), transcript_(transcript), address_(address), sleep_(std::move(sleep)) {}

  RingAnswer Serve(const RingCommand& command, std::span<std::uint8_t> area);

 private:
  sim_drive::SimDrive& drive_;
  sim_drive::Transcript& transcript_;
  DriveAddress address_;
  std::function<bool(double)> sleep_;
};

}  // namespace kalibrex::drive_tcmu
