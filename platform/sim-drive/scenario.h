// The simulated bus as a scenario describes it: host adapters, the devices on them and how each drive
// behaves. docs/sim-scenario.md gives the JSON form; this is what the loader turns it into.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "platform/aspi/aspi_records.h"
#include "platform/sim-drive/command_set.h"
#include "platform/sim-drive/sense.h"

namespace kalibrex::sim_drive {

inline constexpr std::size_t kInfoBlockSize = 128;  // DriveInfoBlock and every parameter page
using Block = std::array<std::uint8_t, kInfoBlockSize>;
using Revision = std::array<std::uint8_t, 4>;

// How a failing command answers.
struct FailureSpec {
  std::uint8_t status = aspi::SS_ERR;
  std::optional<Sense> sense = kInternalTargetFailure;  // nullopt: the drive returns no sense data
};

// A fault fires on commands of one kind, from the nth of that kind the drive has received (counting from 1,
// every command of the kind counts), for `count` commands (0: for good).
struct FaultSpec {
  CommandKind kind = CommandKind::kInquiry;
  std::optional<std::uint8_t> mode;  // write_buffer: only this mode, counted apart from the other modes
  std::uint32_t nth = 1;
  std::uint32_t count = 1;
  bool fail = true;
  bool execute = false;  // carry the command out (data moved, state changed), then report the failure
  FailureSpec failure;
  double delay_s = 0;
};

// What programming the flash (F3 0F 80, or WRITE BUFFER mode 7) does.
struct CommitSpec {
  bool succeeds = true;
  FailureSpec failure;
  double delay_s = 0;
  std::optional<Revision> revision_after;  // set by every commit, failed or not, when given
  std::uint32_t unit_attentions = 0;       // TEST UNIT READY answers UNIT ATTENTION this many times after it
  std::uint32_t inquiry_failures = 0;      // INQUIRY fails (NOT READY) this many times after it
};

struct DriveSpec {
  std::vector<std::uint8_t> inquiry;  // the whole INQUIRY answer
  std::size_t inquiry_length = 0;     // bytes moved at most (fewer than the answer: a short answer)
  Block drive_info{};
  Block page7{};
  bool vendor_commands = true;
  bool vendor_probe = true;
  CommitSpec commit;
  std::string flash_file;  // empty: the downloaded image is not written out
  std::vector<FaultSpec> faults;
};

// Another program's use of a device, as the simulated layer shows it.
enum class OtherUser : std::uint8_t {
  kNone,
  kShared,     // it has the drive open: commands still pass, but nobody can hold the drive
  kExclusive,  // it holds the drive: every request to it fails before it reaches the drive
};

struct DeviceSpec {
  std::uint8_t target = 0;
  std::uint8_t lun = 0;
  std::uint8_t device_type = 5;
  OtherUser used_by_other = OtherUser::kNone;
  DriveSpec drive;
};

struct AdapterSpec {
  std::string name;
  std::uint8_t host_id = 7;
  std::uint8_t max_targets = 8;  // HA_Unique byte 3; 0 tells the reader 8
  bool answers_inquiry = true;
  bool enforces_timeouts = true;  // false: commands run as long as their drive takes, whatever the time-out
  std::vector<DeviceSpec> devices;
};

struct Scenario {
  std::uint8_t support_status = aspi::SS_COMP;
  std::vector<AdapterSpec> adapters;
};

class ScenarioError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Throws ScenarioError naming the offending field ("adapters[0].devices[1].inquiry.vendor: ..."). Relative
// flash_file paths are taken from `base_dir`.
Scenario ParseScenario(std::string_view json_text, const std::filesystem::path& base_dir);
Scenario LoadScenarioFile(const std::filesystem::path& path);

// The scenario used when KALIBREX_SIM_SCENARIO is unset: the drive that kalibrex-demo's package fits.
std::string_view DemoScenarioJson();

}  // namespace kalibrex::sim_drive
