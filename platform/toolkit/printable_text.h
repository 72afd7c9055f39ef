// Texts that may reach a terminal and may come from outside (a drive's INQUIRY bytes, a package's model code):
// printable ASCII as it is, every other byte as \xNN, so such a text cannot clear the screen or retitle the
// window.
#pragma once

#include <cstdio>
#include <string>

namespace kalibrex::toolkit {

// Line breaks are escaped too, unless the text is laid out in lines of its own, as a message is.
inline std::string Printable(const std::string& text, bool keepLineBreaks = false) {
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if ((c >= 0x20 && c < 0x7F) || (keepLineBreaks && c == '\n')) {
      out += static_cast<char>(c);
    } else {
      char escaped[5];
      std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
      out += escaped;
    }
  }
  return out;
}

}  // namespace kalibrex::toolkit
