/*
 * Turns chunk counts into the text the headless back-end writes to stderr. Update keeps the state
 * of the current range and either rewrites one line in place or writes a plain line per tenth.
 * Interrupt ends a line left open, and DurationText words the time left.
 */
#include "platform/toolkit/progress_line.h"

#include <cstdio>

namespace kalibrex::toolkit {

std::string DurationText(std::uint64_t ms) {
  if (ms < 1000) return "less than a second";
  // Rounds to the nearest second, so 59 600 ms becomes 60 s and prints "1 min 00 s".
  const std::uint64_t seconds = (ms + 500) / 1000;
  char text[48];
  if (seconds < 60) {
    std::snprintf(text, sizeof text, "%llu s", static_cast<unsigned long long>(seconds));
  } else {
    std::snprintf(text, sizeof text, "%llu min %02llu s", static_cast<unsigned long long>(seconds / 60),
                  static_cast<unsigned long long>(seconds % 60));
  }
  return text;
}

std::string ProgressLine::Update(std::uint32_t done, std::uint32_t total, std::uint64_t nowMs) {
  if (total == 0 || done > total) return std::string();
  std::string out;
  // A new range starts when done is 0, total changes or done goes back. Then the clock restarts
  // and any open line is ended first.
  if (done == 0 || total != total_ || done < lastDone_) {
    out += Interrupt();
    total_ = total;
    startMs_ = nowMs;
    lastStep_ = -1;
  }
  lastDone_ = done;
  // The product is taken in 64 bits so that large counts cannot overflow. For example, 37 of 120
  // gives 30%, step 3.
  const unsigned percent = static_cast<unsigned>(std::uint64_t{done} * 100 / total);
  const int step = static_cast<int>(percent / 10);
  if (!terminal_ && step == lastStep_) return out;
  lastStep_ = step;

  char head[96];
  std::snprintf(head, sizeof head, "upload: %u of %u chunks (%u%%)", done, total, percent);
  std::string text = head;
  if (done > 0 && done < total) {
    // The chunks of a range are all the same size, so the pace so far is the best guess for the rest.
    const std::uint64_t elapsed = nowMs - startMs_;
    // For example, 20 of 80 chunks after 10 000 ms leaves 10 000 × 60 / 20 = 30 000 ms, printed as
    // "about 30 s left".
    const std::uint64_t left = elapsed * (total - done) / done;
    text += left < 1000 ? std::string(", less than a second left") : ", about " + DurationText(left) + " left";
  }
  if (!terminal_) return out + text + "\n";

  const std::size_t width = text.size();
  if (width < shownWidth_) text.append(shownWidth_ - width, ' ');  // blank out the rest of a longer line
  shownWidth_ = width;
  out += "\r" + text;
  open_ = true;
  // The finished range ends its line, so the next output starts on a line of its own.
  if (done == total) out += Interrupt();
  return out;
}

std::string ProgressLine::Interrupt() {
  if (!open_) return std::string();
  open_ = false;
  shownWidth_ = 0;
  return "\n";
}

}  // namespace kalibrex::toolkit
