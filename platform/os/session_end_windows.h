// Windows: shutdown and log-off do not wait for a flash. While a drive's firmware is being written (the sleep
// inhibitor is held, sleep_inhibitor.h), the window back-end declines the end of the session with this reason.
#pragma once

#include <string>

namespace kalibrex::os {

// True while an update holds the sleep inhibitor; `reason` then says what is in progress.
bool SessionEndDeclined(std::string& reason);

}  // namespace kalibrex::os
