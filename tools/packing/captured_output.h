// Silences the program's decoder while the tool runs it: its progress dots go nowhere, its reports are kept.
#pragma once

#include <cstdio>
#include <string>

namespace kalibrex::pack {

class CapturedOutput {
 public:
  // Standard output goes to a temporary file, standard error to /dev/null, until Release.
  CapturedOutput();
  ~CapturedOutput();
  CapturedOutput(const CapturedOutput&) = delete;
  CapturedOutput& operator=(const CapturedOutput&) = delete;

  // Restores both streams and returns what was written to standard output meanwhile.
  std::string Release();

 private:
  int savedOut_ = -1;
  int savedErr_ = -1;
  std::FILE* capture_ = nullptr;
};

}  // namespace kalibrex::pack
