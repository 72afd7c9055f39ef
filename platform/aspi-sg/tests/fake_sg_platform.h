// Test doubles for the SG layer: a sysfs tree in a temporary directory, and a back-end whose device nodes are an
// emulated CD-ROM drive with no disc, answering as a real kernel does for such a drive.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/aspi-sg/sg_platform.h"
#include "platform/aspi/tests/fake_drive_answers.h"

namespace kalibrex::aspi_sg::testing {

class FakeSysfs {
 public:
  FakeSysfs();
  ~FakeSysfs();
  FakeSysfs(const FakeSysfs&) = delete;
  FakeSysfs& operator=(const FakeSysfs&) = delete;

  std::string root() const { return root_.string(); }
  // class/scsi_generic, as the sg driver creates it when loaded.
  void CreateClassDirectory();
  // class/scsi_generic/<name>/device/type holding `type_text`; nullopt leaves the type file out.
  void AddDevice(const std::string& name, const std::optional<std::string>& type_text);
  // class/scsi_generic/<sg_name>/device/block/<block_name>: the CD/DVD driver's block device of the same drive.
  void AddBlockDevice(const std::string& sg_name, const std::string& block_name);

 private:
  std::filesystem::path root_;
};

// One SG_IO request as the fake drive received it.
struct ReceivedRequest {
  std::string node;
  int direction = 0;
  std::vector<std::uint8_t> cdb;
  unsigned dxfer_len = 0;
  unsigned timeout_ms = 0;
  unsigned max_sense = 0;
  std::vector<std::uint8_t> data_out;
};

// What the kernel reports for a command.
struct DriveAnswer {
  std::uint8_t status = 0;
  std::uint16_t host_status = 0;
  std::uint16_t driver_status = 0;
  std::vector<std::uint8_t> sense;
  std::vector<std::uint8_t> data_in;
  int ioctl_error = 0;  // an errno: the request is refused before it reaches the drive
};

// What the fake back-end throws from the entry it is asked to, to stand for any fault in the platform.
enum class Throw { kNothing, kStdException, kOther };

// The drive's own answer: INQUIRY data, 02/3A/00 for TEST UNIT READY, 05/20/00 for opcode 0xF3, else good.
DriveAnswer DefaultAnswer(std::uint8_t opcode);
using aspi::layer_tests::FixedSense;
using aspi::layer_tests::InquiryData;

class FakeSgPlatform final : public SgPlatform {
 public:
  std::string sysfs_root;
  std::map<std::string, int> open_errors;  // node -> errno
  std::string group = "cdrom";
  std::optional<DriveAnswer> next_answer;  // replaces the drive's own answer once
  unsigned next_data_out_left = 0;         // the next data-out request: bytes the drive does not take (residual)
  // As the kernel does it: a data-in request gets its whole transfer length back, the bytes past the drive's
  // answer as zeros. nullopt: only the answered bytes are written.
  std::optional<std::uint8_t> fill_past_answer = 0x00;
  std::string transcript_path;
  Throw throw_from_sgio = Throw::kNothing;
  Throw throw_from_sysfs = Throw::kNothing;

  std::map<std::string, int> exclusive_errors;     // node -> errno of an exclusive open
  std::map<std::string, int> claim_errors;         // block node -> errno
  std::map<std::string, std::string> attributes;   // sysfs attribute path -> value; absent: cannot be read
  std::map<std::string, bool> attribute_writable;  // absent or false: a write fails

  std::vector<std::string> opens;  // every open attempt, in order
  std::vector<int> closed;
  // Every open, exclusive open, claim, close and attribute access, in order: "open /dev/sg1 -> 10",
  // "exclusive /dev/sg1 -> 11", "claim /dev/sr0 -> 12", "close 10", "read <path>", "write <path> <value>".
  std::vector<std::string> calls;
  std::vector<std::string> warnings;
  std::vector<ReceivedRequest> requests;

  std::string SysfsRoot() override;
  int Open(const std::string& path) override;
  void Close(int fd) override;
  int OpenExclusive(const std::string& path) override;
  int ClaimBlockDevice(const std::string& path) override;
  bool ReadAttribute(const std::string& path, std::string& value) override;
  bool WriteAttribute(const std::string& path, const std::string& value) override;
  // The descriptors open now.
  std::size_t OpenDescriptors() const { return nodes_.size(); }
  int SgIo(int fd, sg_io_hdr_t& io) override;
  std::string GroupOf(const std::string&) override { return group; }
  void Warn(const std::string& line) override { warnings.push_back(line); }
  std::string TranscriptPath() override { return transcript_path; }

 private:
  int NewDescriptor(const std::string& what, const std::string& path, const std::map<std::string, int>& errors);

  std::map<int, std::string> nodes_;
  int next_fd_ = 10;
};

}  // namespace kalibrex::aspi_sg::testing
