// The terminal's download progress: the text of each line, the estimate, rewriting on a terminal and thinning out
// plain lines elsewhere.
#include "platform/toolkit/progress_line.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kalibrex::toolkit {
namespace {

TEST(ProgressLine, DurationTexts) {
  const std::vector<std::pair<std::uint64_t, std::string>> cases = {
      {0, "less than a second"}, {999, "less than a second"}, {1000, "1 s"},           {1499, "1 s"}, {1500, "2 s"},
      {59'499, "59 s"},          {59'500, "1 min 00 s"},      {185'000, "3 min 05 s"},
  };
  for (const auto& [ms, text] : cases) EXPECT_EQ(text, DurationText(ms)) << ms;
}

TEST(ProgressLine, PlainLinesOneForEachTenthWithTheTimeLeftFromThePaceSoFar) {
  ProgressLine line(false);
  std::string out;
  // 52 chunks, 100 ms each, from t = 5000.
  for (std::uint32_t done = 0; done <= 52; ++done) out += line.Update(done, 52, 5000 + 100 * done);
  EXPECT_EQ(
      "upload: 0 of 52 chunks (0%)\n"
      "upload: 6 of 52 chunks (11%), about 5 s left\n"
      "upload: 11 of 52 chunks (21%), about 4 s left\n"
      "upload: 16 of 52 chunks (30%), about 4 s left\n"
      "upload: 21 of 52 chunks (40%), about 3 s left\n"
      "upload: 26 of 52 chunks (50%), about 3 s left\n"
      "upload: 32 of 52 chunks (61%), about 2 s left\n"
      "upload: 37 of 52 chunks (71%), about 2 s left\n"
      "upload: 42 of 52 chunks (80%), about 1 s left\n"
      "upload: 47 of 52 chunks (90%), less than a second left\n"
      "upload: 52 of 52 chunks (100%)\n",
      out);
  EXPECT_EQ("", line.Interrupt());
}

TEST(ProgressLine, OnATerminalOneLineIsRewrittenAndEndedWhenTheRangeIsDone) {
  ProgressLine line(true);
  EXPECT_EQ("\rupload: 0 of 3 chunks (0%)", line.Update(0, 3, 0));
  EXPECT_EQ("\rupload: 1 of 3 chunks (33%), about 2 s left", line.Update(1, 3, 1000));
  // A shorter text blanks out what is left of the longer one.
  EXPECT_EQ("\rupload: 2 of 3 chunks (66%), about 1 s left", line.Update(2, 3, 2000));
  EXPECT_EQ("\rupload: 3 of 3 chunks (100%)               \n", line.Update(3, 3, 3000));
  EXPECT_EQ("", line.Interrupt());
}

TEST(ProgressLine, OtherOutputAndANewRangeStartOnALineOfTheirOwn) {
  ProgressLine line(true);
  line.Update(0, 10, 0);
  line.Update(4, 10, 400);
  EXPECT_EQ("\n", line.Interrupt());  // a failure's message box comes next
  EXPECT_EQ("", line.Interrupt());
  EXPECT_EQ("\rupload: 0 of 10 chunks (0%)", line.Update(0, 10, 500));

  // The next range starts its own clock: its estimate knows nothing of the previous range's pace.
  line.Update(5, 10, 1000);
  const std::string next = line.Update(0, 4, 50'000);
  EXPECT_EQ("\n\rupload: 0 of 4 chunks (0%)", next);
  EXPECT_EQ("\rupload: 2 of 4 chunks (50%), about 3 s left", line.Update(2, 4, 53'000));
}

TEST(ProgressLine, NothingForAnEmptyRangeOrACountPastTheTotal) {
  ProgressLine line(false);
  EXPECT_EQ("", line.Update(0, 0, 0));
  EXPECT_EQ("", line.Update(5, 4, 0));
}

}  // namespace
}  // namespace kalibrex::toolkit
