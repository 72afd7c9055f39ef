// Hooks of the POSIX back-end of platform/os for its unit tests.
#pragma once

#include <functional>
#include <string>

namespace kalibrex::os {

// Stands in for the password database's home directory of this account ("" when the account has no entry);
// an empty function brings back the real lookup.
void SetAccountHomeLookupForTests(std::function<std::string()> lookup);

}  // namespace kalibrex::os
