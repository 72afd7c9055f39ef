/*
 * Turns a failed open or a failed SG_IO request into the single line shown to the user, prefixed
 * with the program name. Open failures get advice chosen by errno, and any errno it does not
 * recognise falls back to strerror's text.
 */
#include "platform/aspi-sg/sg_open_message.h"

#include <cerrno>
#include <cstring>

namespace kalibrex::aspi_sg {

std::string OpenFailureMessage(const std::string& node, int error, const std::string& group) {
  const std::string prefix = "kalibrex: ";
  switch (error) {
    case EACCES:
    case EPERM:
      // A root-owned group says nothing useful; naming it would send the user to the wrong fix.
      if (group.empty() || group == "root") return prefix + "no permission on " + node + "; run as root";
      return prefix + "no permission on " + node + "; run as root or as a member of its group (" + group + ")";
    // The node was listed by sysfs, so a missing file points at the device-node manager rather
    // than at the drive.
    case ENOENT: return prefix + node + " is missing although sysfs lists the drive; is udev running?";
    case EBUSY: return prefix + node + " is held exclusively by another program; close it and try again";
    default: return prefix + "cannot open " + node + ": " + std::strerror(error);
  }
}

std::string SendFailureMessage(const std::string& node, int error) {
  return "kalibrex: cannot send commands to " + node + ": SG_IO failed: " + std::strerror(error);
}

}  // namespace kalibrex::aspi_sg
