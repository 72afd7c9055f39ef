// kalibrex-guest-sg: small jobs for the kernel rig's guest, beside the program under test.
//   hold DEVICE READY_FILE  opens DEVICE exclusively, as another program holding a drive would, creates
//                           READY_FILE and waits until it is killed.
//   inquiry DEVICE          sends one INQUIRY of 36 bytes into a buffer filled with 0xEE and prints the residual
//                           count and the buffer afterwards: what the kernel hands back past a short answer.
//   time OUT_FILE PROGRAM [ARGS...]  runs PROGRAM and writes its wall, user and system time in microseconds, its
//                           exit status, and the monotonic clock in microseconds at its start and end to OUT_FILE
//                           (the rig's benchmark; busybox's time counts in 10 ms).
#include <fcntl.h>
#include <scsi/sg.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

namespace {

int Hold(const char* device, const char* ready_file) {
  const int fd = ::open(device, O_RDWR | O_EXCL | O_NONBLOCK);
  if (fd < 0) {
    std::printf("hold %s: %s\n", device, std::strerror(errno));
    return 1;
  }
  if (std::FILE* ready = std::fopen(ready_file, "w")) std::fclose(ready);
  for (;;) ::pause();
}

int Inquiry(const char* device) {
  const int fd = ::open(device, O_RDWR | O_NONBLOCK);
  if (fd < 0) {
    std::printf("inquiry %s: %s\n", device, std::strerror(errno));
    return 1;
  }
  unsigned char cdb[6] = {0x12, 0, 0, 0, 36, 0};
  unsigned char data[36];
  unsigned char sense[32] = {};
  std::memset(data, 0xEE, sizeof data);
  sg_io_hdr_t io{};
  io.interface_id = 'S';
  io.cmdp = cdb;
  io.cmd_len = sizeof cdb;
  io.dxferp = data;
  io.dxfer_len = sizeof data;
  io.dxfer_direction = SG_DXFER_FROM_DEV;
  io.sbp = sense;
  io.mx_sb_len = sizeof sense;
  io.timeout = 10000;
  if (::ioctl(fd, SG_IO, &io) < 0) {
    std::printf("inquiry %s: SG_IO: %s\n", device, std::strerror(errno));
    return 1;
  }
  std::printf("status=%d host_status=%d driver_status=%d resid=%d data:", io.status, io.host_status, io.driver_status,
              io.resid);
  for (unsigned char b : data) std::printf(" %02x", b);
  std::printf("\n");
  return 0;
}

}  // namespace

long long Microseconds(const timeval& t) { return t.tv_sec * 1000000LL + t.tv_usec; }

long long MonotonicUs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return now.tv_sec * 1000000LL + now.tv_nsec / 1000;
}

int Time(const char* out_file, char** command) {
  const long long started = MonotonicUs();
  const pid_t child = ::fork();
  if (child < 0) return 1;
  if (child == 0) {
    ::execv(command[0], command);
    _exit(127);
  }
  int status = 0;
  rusage usage{};
  if (::wait4(child, &status, 0, &usage) != child) return 1;
  const long long ended = MonotonicUs();
  const long long wall = ended - started;
  std::FILE* out = std::fopen(out_file, "w");
  if (out == nullptr) return 1;
  std::fprintf(out, "%lld %lld %lld %d %lld %lld\n", wall, Microseconds(usage.ru_utime), Microseconds(usage.ru_stime),
               WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status), started, ended);
  return std::fclose(out) == 0 ? 0 : 1;
}

int main(int argc, char** argv) {
  const std::string job = argc > 1 ? argv[1] : "";
  if (job == "hold" && argc == 4) return Hold(argv[2], argv[3]);
  if (job == "inquiry" && argc == 3) return Inquiry(argv[2]);
  if (job == "time" && argc >= 4) return Time(argv[2], argv + 3);
  std::fprintf(stderr,
               "usage: kalibrex-guest-sg hold DEVICE READY_FILE | inquiry DEVICE | time OUT_FILE PROGRAM [ARGS...]\n");
  return 2;
}
