// Refuses, before any drive command, a package whose values would make the program read outside the image or
// the transfer buffer, or divide by zero.
#pragma once

#include <string>

namespace kalibrex {

// Checks the loaded package block; on failure `problem` says what is wrong, in words for the user.
bool CheckPackageSanity(std::string& problem);

}  // namespace kalibrex
