#include <fcntl.h>
#include <grp.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "platform/aspi-sg/sg_platform.h"

namespace kalibrex::aspi_sg {
namespace {

class LinuxPlatform final : public SgPlatform {
 public:
  std::string SysfsRoot() override { return "/sys"; }

  int Open(const std::string& path) override {
    // Read-write: the sg driver lets a read-only descriptor send only a short list of harmless commands.
    // Non-blocking: open must not wait behind another program's exclusive open; SG_IO itself still blocks.
    const int fd = ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    return fd >= 0 ? fd : -errno;
  }

  void Close(int fd) override { ::close(fd); }

  int OpenExclusive(const std::string& path) override {
    // O_EXCL is the sg driver's own exclusive open; without O_NONBLOCK it would wait for the other users to go.
    const int fd = ::open(path.c_str(), O_RDWR | O_EXCL | O_NONBLOCK | O_CLOEXEC);
    return fd >= 0 ? fd : -errno;
  }

  int ClaimBlockDevice(const std::string& path) override {
    // O_EXCL on a block device claims it: no mount and no other exclusive opener while it is held. O_NONBLOCK
    // opens a CD/DVD device without a disc and without the checks a data open makes.
    const int fd = ::open(path.c_str(), O_RDONLY | O_EXCL | O_NONBLOCK | O_CLOEXEC);
    return fd >= 0 ? fd : -errno;
  }

  bool ReadAttribute(const std::string& path, std::string& value) override {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char text[64];
    const ssize_t got = ::read(fd, text, sizeof text - 1);
    ::close(fd);
    if (got <= 0) return false;
    value.assign(text, static_cast<std::size_t>(got));
    while (!value.empty() && (value.back() == '\n' || value.back() == ' ')) value.pop_back();
    return !value.empty();
  }

  bool WriteAttribute(const std::string& path, const std::string& value) override {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const std::string line = value + "\n";
    const bool written = ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
    return ::close(fd) == 0 && written;
  }

  int SgIo(int fd, sg_io_hdr_t& io) override {
    // No retry on EINTR: the command has already gone to the drive, and sending a download chunk twice is worse
    // than reporting one failure.
    return ::ioctl(fd, SG_IO, &io) < 0 ? -errno : 0;
  }

  std::string GroupOf(const std::string& path) override {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return {};
    std::vector<char> scratch(4096);
    group entry{};
    group* found = nullptr;
    if (::getgrgid_r(st.st_gid, &entry, scratch.data(), scratch.size(), &found) != 0 || found == nullptr) return {};
    return found->gr_name;
  }

  void Warn(const std::string& line) override {
    std::fprintf(stderr, "%s\n", line.c_str());
    std::fflush(stderr);
  }

  std::string TranscriptPath() override {
    const char* path = ::secure_getenv("KALIBREX_SG_TRANSCRIPT");
    return path != nullptr ? path : "";
  }
};

}  // namespace

SgPlatform& LinuxSgPlatform() {
  static LinuxPlatform platform;
  return platform;
}

}  // namespace kalibrex::aspi_sg
