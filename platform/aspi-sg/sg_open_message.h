// The line the user sees when a drive's device node cannot be opened.
#pragma once

#include <string>

namespace kalibrex::aspi_sg {

// `error` is the errno of the failed open; `group` the node's owning group, empty when unknown.
std::string OpenFailureMessage(const std::string& node, int error, const std::string& group);

// The line the user sees when the SG_IO request itself fails (the command never reached the drive); `error` is
// its errno.
std::string SendFailureMessage(const std::string& node, int error);

}  // namespace kalibrex::aspi_sg
