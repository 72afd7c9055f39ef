// One simulated drive. It answers the commands of command_set.h as its scenario entry says, and keeps what it
// is sent for as long as its front-end keeps it: pages written are read back, downloaded bytes go into its flash
// image, a commit changes the revision it reports and makes it come back through UNIT ATTENTION.
//
// The drive runs on one thread of its front-end at a time. It never waits itself: an answer carries the delay
// after which the front-end completes the request.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <span>

#include "platform/sim-drive/command_set.h"
#include "platform/sim-drive/flash_image.h"
#include "platform/sim-drive/scenario.h"
#include "platform/sim-drive/sense.h"

namespace kalibrex::sim_drive {

inline constexpr std::uint8_t kHaStatNoAnswer = 0x11;  // selection time-out: a failure without sense data

struct DriveAnswer {
  std::uint8_t status = aspi::SS_COMP;
  std::uint8_t ha_stat = aspi::HASTAT_OK;
  std::uint8_t targ_stat = aspi::STATUS_GOOD;
  std::optional<Sense> sense;
  std::size_t moved = 0;  // bytes moved from or to the start of the buffer
  double delay_s = 0;
};

class SimDrive {
 public:
  explicit SimDrive(DriveSpec spec);

  // `buffer` is the request's whole data buffer. The host adapter has checked that it holds the data phase the
  // CDB asks for; the drive still never moves more than the buffer holds.
  DriveAnswer Execute(const Cdb& cdb, std::span<std::uint8_t> buffer);

  // Writes the flash image to the scenario's flash_file, if it names one, when bytes were downloaded since the
  // last write. Every commit writes it anyway; this is for the layer's exit, and it keeps a scenario that was
  // only loaded from leaving files behind.
  void SaveFlashIfChanged() {
    if (flash_changed_) SaveFlash();
  }

 private:
  DriveAnswer Perform(CommandKind kind, const Cdb& cdb, std::span<std::uint8_t> buffer);
  DriveAnswer Inquiry(const Cdb& cdb, std::span<std::uint8_t> buffer);
  DriveAnswer TestUnitReady();
  DriveAnswer ReadPage(const Cdb& cdb, std::span<std::uint8_t> buffer);
  DriveAnswer WritePage(const Cdb& cdb, std::span<std::uint8_t> buffer);
  DriveAnswer Download(std::uint32_t offset, std::uint32_t length, std::span<std::uint8_t> buffer);
  DriveAnswer WriteBuffer(const Cdb& cdb, std::span<std::uint8_t> buffer);
  DriveAnswer Commit();
  void SaveFlash();

  void Count(CommandKind kind, const Cdb& cdb);
  bool Fires(const FaultSpec& fault, CommandKind kind, const Cdb& cdb) const;

  DriveSpec spec_;
  std::vector<std::uint8_t> inquiry_;
  std::map<std::uint16_t, Block> pages_;
  FlashImage flash_;
  std::array<std::uint32_t, kNamedKindCount> kind_counts_{};
  std::array<std::uint32_t, 32> write_buffer_mode_counts_{};
  std::uint32_t unit_attentions_due_ = 0;
  std::uint32_t inquiry_failures_due_ = 0;
  bool flash_changed_ = false;
};

}  // namespace kalibrex::sim_drive
