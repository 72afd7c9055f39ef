/*
 * Provides the test doubles for the SG layer. FakeSysfs builds a class/scsi_generic tree inside a
 * fresh temporary directory and deletes it on destruction. FakeSgPlatform hands out descriptors
 * numbered from 10 and keeps a map from each open descriptor to its node path. That map lets an
 * exclusive open be refused while the same path is open, and lets SgIo tell which node a request
 * reached. Opens, closes and attribute accesses are logged as text lines in `calls`. SgIo records
 * each well-formed request, then answers it from next_answer once or else from DefaultAnswer by
 * opcode, filling the header as the kernel would.
 */
#include "platform/aspi-sg/tests/fake_sg_platform.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>

namespace kalibrex::aspi_sg::testing {

namespace fs = std::filesystem;

FakeSysfs::FakeSysfs() {
  // mkdtemp replaces the trailing XXXXXX in place, so after success pattern holds the path of the
  // directory it created.
  std::string pattern = (fs::temp_directory_path() / "kalibrex-sysfs-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  root_ = pattern;
}

FakeSysfs::~FakeSysfs() {
  std::error_code ignored;
  // The error_code overload is used so that a failed removal cannot throw out of the destructor.
  fs::remove_all(root_, ignored);
}

void FakeSysfs::CreateClassDirectory() { fs::create_directories(root_ / "class" / "scsi_generic"); }

void FakeSysfs::AddDevice(const std::string& name, const std::optional<std::string>& type_text) {
  const fs::path device = root_ / "class" / "scsi_generic" / name / "device";
  fs::create_directories(device);
  // The temporary stream writes type_text exactly as given, for example "5\n", and closes at the
  // end of the statement.
  if (type_text) std::ofstream(device / "type") << *type_text;
}

void FakeSysfs::AddBlockDevice(const std::string& sg_name, const std::string& block_name) {
  fs::create_directories(root_ / "class" / "scsi_generic" / sg_name / "device" / "block" / block_name);
}

DriveAnswer DefaultAnswer(std::uint8_t opcode) {
  constexpr std::uint8_t kCheckCondition = 0x02;
  constexpr std::uint16_t kDriverSense = 0x08;
  DriveAnswer answer;
  switch (opcode) {
    case 0x12: answer.data_in = InquiryData("QEMU    QEMU CD-ROM     2.5+"); break;
    case 0x00:
      answer.status = kCheckCondition;
      answer.driver_status = kDriverSense;
      answer.sense = FixedSense(0x02, 0x3a, 0x00);
      break;
    case 0xf3:
      answer.status = kCheckCondition;
      answer.driver_status = kDriverSense;
      answer.sense = FixedSense(0x05, 0x20, 0x00);
      break;
    default: break;
  }
  return answer;
}

namespace {

void ThrowIfAsked(Throw what) {
  if (what == Throw::kStdException) throw std::runtime_error("platform failure");
  if (what == Throw::kOther) throw 42;
}

}  // namespace

std::string FakeSgPlatform::SysfsRoot() {
  ThrowIfAsked(throw_from_sysfs);
  return sysfs_root;
}

int FakeSgPlatform::NewDescriptor(const std::string& what, const std::string& path,
                                  const std::map<std::string, int>& errors) {
  const auto error = errors.find(path);
  // A path listed in errors returns the negated errno and consumes no number: with EBUSY it
  // returns -16, and the next success still gets the same next_fd_.
  const int result = error != errors.end() ? -error->second : next_fd_++;
  // Only successful descriptors enter nodes_, so failures never count in OpenDescriptors or make
  // OpenExclusive busy.
  if (result >= 0) nodes_[result] = path;
  calls.push_back(what + " " + path + " -> " + std::to_string(result));
  return result;
}

int FakeSgPlatform::Open(const std::string& path) {
  opens.push_back(path);
  return NewDescriptor("open", path, open_errors);
}

void FakeSgPlatform::Close(int fd) {
  closed.push_back(fd);
  nodes_.erase(fd);
  calls.push_back("close " + std::to_string(fd));
}

int FakeSgPlatform::OpenExclusive(const std::string& path) {
  // As the sg driver: refused while any other descriptor of the node is open.
  for (const auto& [fd, node] : nodes_) {
    // A shared descriptor from Open on the same path is enough to refuse, before exclusive_errors
    // is consulted.
    if (node == path) {
      calls.push_back("exclusive " + path + " -> busy");
      return -EBUSY;
    }
  }
  return NewDescriptor("exclusive", path, exclusive_errors);
}

int FakeSgPlatform::ClaimBlockDevice(const std::string& path) { return NewDescriptor("claim", path, claim_errors); }

bool FakeSgPlatform::ReadAttribute(const std::string& path, std::string& value) {
  calls.push_back("read " + path);
  const auto found = attributes.find(path);
  if (found == attributes.end()) return false;
  value = found->second;
  return true;
}

bool FakeSgPlatform::WriteAttribute(const std::string& path, const std::string& value) {
  calls.push_back("write " + path + " " + value);
  const auto writable = attribute_writable.find(path);
  // An absent entry counts as not writable; a refused write is still logged and leaves the stored
  // value unchanged.
  if (writable == attribute_writable.end() || !writable->second) return false;
  attributes[path] = value;
  return true;
}

int FakeSgPlatform::SgIo(int fd, sg_io_hdr_t& io) {
  ThrowIfAsked(throw_from_sgio);
  const auto node = nodes_.find(fd);
  // Rejected requests are not added to requests.
  if (node == nodes_.end() || io.interface_id != 'S' || io.cmdp == nullptr || io.cmd_len == 0) return -EINVAL;

  ReceivedRequest request;
  request.node = node->second;
  request.direction = io.dxfer_direction;
  request.cdb.assign(io.cmdp, io.cmdp + io.cmd_len);
  request.dxfer_len = io.dxfer_len;
  request.timeout_ms = io.timeout;
  request.max_sense = io.mx_sb_len;
  const auto* data = static_cast<const std::uint8_t*>(io.dxferp);
  if (io.dxfer_direction == SG_DXFER_TO_DEV) request.data_out.assign(data, data + io.dxfer_len);
  requests.push_back(request);

  // next_answer is consumed even when it carries an ioctl_error, and the request has already been
  // recorded.
  const DriveAnswer answer = next_answer ? *next_answer : DefaultAnswer(io.cmdp[0]);
  next_answer.reset();
  if (answer.ioctl_error != 0) return -answer.ioctl_error;

  unsigned moved = 0;
  if (io.dxfer_direction == SG_DXFER_FROM_DEV) {
    // For example, dxfer_len 96 with a 36-byte answer copies 36 bytes and fills the other 60 when
    // fill_past_answer is set, yet resid is still 60.
    moved = std::min<unsigned>(io.dxfer_len, answer.data_in.size());
    if (moved != 0) std::memcpy(io.dxferp, answer.data_in.data(), moved);
    if (fill_past_answer && moved < io.dxfer_len) {
      std::memset(static_cast<std::uint8_t*>(io.dxferp) + moved, *fill_past_answer, io.dxfer_len - moved);
    }
  } else if (io.dxfer_direction == SG_DXFER_TO_DEV) {
    // For example, dxfer_len 2048 with next_data_out_left 48 gives moved 2000 and resid 48; the
    // value applies to one request only.
    moved = io.dxfer_len - std::min(next_data_out_left, io.dxfer_len);
    next_data_out_left = 0;
  }
  io.resid = static_cast<int>(io.dxfer_len - moved);
  io.status = answer.status;
  // masked_status is status shifted right by one bit, so 0x02 becomes 0x01.
  io.masked_status = static_cast<unsigned char>(answer.status >> 1);
  io.host_status = answer.host_status;
  io.driver_status = answer.driver_status;
  // Sense is cut to mx_sb_len; when sb_len_wr is 0 the memcpy is skipped and sbp is not touched.
  io.sb_len_wr = static_cast<unsigned char>(std::min<std::size_t>(io.mx_sb_len, answer.sense.size()));
  if (io.sb_len_wr != 0) std::memcpy(io.sbp, answer.sense.data(), io.sb_len_wr);
  // Any nonzero status, host or driver field sets SG_INFO_CHECK.
  io.info = (io.status | io.host_status | io.driver_status) != 0 ? SG_INFO_CHECK : SG_INFO_OK;
  return 0;
}

}  // namespace kalibrex::aspi_sg::testing
