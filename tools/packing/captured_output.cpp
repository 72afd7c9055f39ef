/*
 * Swaps file descriptors 1 and 2 for a temporary file and /dev/null, keeping duplicates of the
 * originals so Release can put them back. stdio is flushed before each swap, so buffered text
 * lands on the stream it was written for. Release resets the saved descriptors to -1 and the file
 * to null, so the destructor's second call changes nothing and returns "".
 */
#include "tools/packing/captured_output.h"

#include <fcntl.h>
#include <unistd.h>

namespace kalibrex::pack {

CapturedOutput::CapturedOutput() {
  std::fflush(stdout);
  std::fflush(stderr);
  // If the temporary file cannot be made, standard output stays as it was. Likewise, if /dev/null
  // cannot be opened, standard error stays as it was.
  capture_ = std::tmpfile();
  const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (capture_ != nullptr) {
    savedOut_ = dup(STDOUT_FILENO);
    dup2(fileno(capture_), STDOUT_FILENO);
  }
  if (null >= 0) {
    savedErr_ = dup(STDERR_FILENO);
    dup2(null, STDERR_FILENO);
    close(null);
  }
}

CapturedOutput::~CapturedOutput() { Release(); }

std::string CapturedOutput::Release() {
  std::fflush(stdout);
  std::fflush(stderr);
  if (savedOut_ >= 0) {
    dup2(savedOut_, STDOUT_FILENO);
    close(savedOut_);
    savedOut_ = -1;
  }
  if (savedErr_ >= 0) {
    dup2(savedErr_, STDERR_FILENO);
    close(savedErr_);
    savedErr_ = -1;
  }
  std::string text;
  if (capture_ != nullptr) {
    // Writing left the position at the end, so the file is rewound before the whole capture is
    // read back.
    std::rewind(capture_);
    char buffer[512];
    std::size_t got = 0;
    while ((got = std::fread(buffer, 1, sizeof buffer, capture_)) > 0) text.append(buffer, got);
    std::fclose(capture_);
    capture_ = nullptr;
  }
  return text;
}

}  // namespace kalibrex::pack
