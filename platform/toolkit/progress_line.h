// The terminal's view of a download: one line per range of chunks with the share done and an estimate of the
// time left. On a terminal the line is rewritten in place (carriage return); elsewhere (a pipe, a log file) plain
// lines are written, one each time another tenth of the range is done, so logs stay short.
#pragma once

#include <cstdint>
#include <string>

namespace kalibrex::toolkit {

class ProgressLine {
 public:
  explicit ProgressLine(bool terminal) : terminal_(terminal) {}

  // What to write now that `done` of `total` chunks are sent (`done` 0 starts a range); empty for nothing.
  std::string Update(std::uint32_t done, std::uint32_t total, std::uint64_t nowMs);
  // What ends a rewritten line that is still open, so that other output starts on a line of its own.
  std::string Interrupt();

 private:
  bool terminal_;
  bool open_ = false;  // a rewritten line is on the screen without its line end
  std::size_t shownWidth_ = 0;
  std::uint32_t total_ = 0;
  std::uint32_t lastDone_ = 0;
  int lastStep_ = -1;  // the tenth of the range last written as a plain line
  std::uint64_t startMs_ = 0;
};

// "less than a second", "12 s", "3 min 05 s".
std::string DurationText(std::uint64_t ms);

}  // namespace kalibrex::toolkit
