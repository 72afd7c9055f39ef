// What the user is told when a drive cannot be used, and which Windows errors call for it.
#pragma once

#include <cstdint>
#include <string>

namespace kalibrex::aspi_spti {

// Each kind is told at most once per drive; the values are bits of the drive's record of what it has told.
enum class Trouble : unsigned {
  kNone = 0,
  kNotAdministrator = 1,
  kHeldByOtherProgram = 2,
  kRemoved = 4,
  kCannotOpen = 8,
};

// The trouble behind a failed open of a drive found earlier: every failure is worth telling.
Trouble OpenTrouble(std::uint32_t error);

// The trouble behind a failed pass-through request; kNone for a failure that is the command's own result (a
// time-out, a request the driver refused), which the program itself reports.
Trouble CommandTrouble(std::uint32_t error);

// The text for the user. `drive` is the drive's label (DriveLabel); `error` the Windows error code.
std::string TroubleMessage(Trouble trouble, const std::string& drive, std::uint32_t error);

}  // namespace kalibrex::aspi_spti
