// What the SG layer needs from Linux: where sysfs is, opening a device node, one SG_IO request, and a line on
// stderr. Tests replace all of it with a fake sysfs tree and a fake device (see InstallPlatformForTests in
// aspi_sg_layer.h); every entry is mandatory for a back-end.
#pragma once

#include <scsi/sg.h>

#include <string>

namespace kalibrex::aspi_sg {

class SgPlatform {
 public:
  virtual ~SgPlatform() = default;

  // The directory that holds class/scsi_generic: "/sys" on a running system.
  virtual std::string SysfsRoot() = 0;

  // Opens a device node for SG_IO requests. Returns the descriptor, or -errno.
  virtual int Open(const std::string& path) = 0;

  virtual void Close(int fd) = 0;

  // Holding a drive. Opens the sg node for SG_IO requests as its only user (the driver refuses while any other
  // descriptor of the node is open, this layer's own included), never waiting. Returns the descriptor, or -errno
  // (EBUSY: someone else has the node open).
  virtual int OpenExclusive(const std::string& path) = 0;
  // Claims a block device for this process (no mount, no other exclusive opener), never waiting for a disc.
  // Returns the descriptor, or -errno (EBUSY: mounted or claimed by someone else).
  virtual int ClaimBlockDevice(const std::string& path) = 0;
  // Reads or writes a small sysfs attribute (the text without its line end); false when that is not possible.
  virtual bool ReadAttribute(const std::string& path, std::string& value) = 0;
  virtual bool WriteAttribute(const std::string& path, const std::string& value) = 0;

  // Issues one SG_IO request and waits for it; the output fields of `io` are filled as the kernel does.
  // Returns 0, or -errno when the request could not be issued at all.
  virtual int SgIo(int fd, sg_io_hdr_t& io) = 0;

  // Name of the group owning `path`, empty when unknown. Used only to word a message.
  virtual std::string GroupOf(const std::string& path) = 0;

  // One line for the user; the Linux back-end writes it to stderr.
  virtual void Warn(const std::string& line) = 0;

  // Where to write the transcript of the requests the layer handles, empty for none. The Linux back-end reads
  // KALIBREX_SG_TRANSCRIPT (ignored in a set-user-id process).
  virtual std::string TranscriptPath() = 0;
};

// The back-end over the running kernel.
SgPlatform& LinuxSgPlatform();

}  // namespace kalibrex::aspi_sg
