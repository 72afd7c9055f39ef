/* Preloaded into the program in the kernel rig: reports a residual on one data-out SG_IO command, as a USB
 * bridge that took only part of a transfer does (TCMU itself never reports one on data-out). The command
 * reaches the drive unchanged; only the count the kernel hands back is altered. KX_RESID_CHUNK names which
 * download chunk (F3 0F 82) of the process, counting from 1, comes back with a residual of 0x1000 bytes. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <scsi/sg.h>
#include <stdarg.h>
#include <stdlib.h>

int ioctl(int fd, unsigned long request, ...) {
  typedef int (*ioctl_fn)(int, unsigned long, ...);
  static ioctl_fn real;
  static int chunks;
  va_list args;
  va_start(args, request);
  void* arg = va_arg(args, void*);
  va_end(args);
  if (!real) real = (ioctl_fn)dlsym(RTLD_NEXT, "ioctl");
  const int result = real(fd, request, arg);
  if (request != SG_IO || result != 0) return result;
  sg_io_hdr_t* io = (sg_io_hdr_t*)arg;
  const unsigned char* cdb = io->cmdp;
  if (io->dxfer_direction != SG_DXFER_TO_DEV || io->cmd_len < 3 || cdb[0] != 0xF3 || cdb[1] != 0x0F || cdb[2] != 0x82) {
    return result;
  }
  const char* wanted = getenv("KX_RESID_CHUNK");
  if (wanted && ++chunks == atoi(wanted) && io->dxfer_len >= 0x1000) io->resid = 0x1000;
  return result;
}
