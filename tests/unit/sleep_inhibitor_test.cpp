// The update run holds the sleep inhibitor from its start to its end, whichever way it ends.
#include "platform/os/sleep_inhibitor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/main_form.h"
#include "app/startup.h"
#include "package/package.h"
#include "platform/toolkit/application.h"
#include "test_support.h"
#include "update/discovery.h"
#include "update/update_run.h"

namespace kalibrex {
namespace {

using testing::Answer;
using testing::Layer;
using testing::SeenCommand;

// The first three CDB bytes tell the download chunk command (F3 0F 82) apart from the commit (F3
// 0F 80).
bool IsChunk(const SeenCommand& c) { return c.cdb[0] == 0xF3 && c.cdb[1] == 0x0F && c.cdb[2] == 0x82; }
bool IsCommit(const SeenCommand& c) { return c.cdb[0] == 0xF3 && c.cdb[1] == 0x0F && c.cdb[2] == 0x80; }

// One way a run can end: which commands the drive fails, the exit code expected, and text the
// message box must contain.
struct Ending {
  const char* name;
  const char* model;
  std::function<bool(const SeenCommand&)> fails;  // the drive fails these commands
  std::int32_t exitCode;
  const char* box;  // part of the message shown, or "" for none
};

class SleepInhibitorDuringRun : public ::testing::Test {
 protected:
  // ResetEverything installs an inhibitor source that holds nothing. The source set after it
  // replaces that one, logging "hold who: why" on each hold and "release" when the returned
  // inhibitor lets go.
  void SetUp() override {
    testing::ResetEverything(&events_, &clock_);
    os::SetSleepInhibitorSourceForTests([this](const std::string& who, const std::string& why) {
      events_.push_back("hold " + who + ": " + why);
      return os::SleepInhibitor([this] { events_.push_back("release"); });
    });
  }
  // The form is destroyed first, while the clock is still set.
  void TearDown() override {
    form_.reset();
    os::SetClockForTests(nullptr);
  }
  std::vector<std::string> Trimmed() const {
    // Commands and message boxes, with runs of commands shown once.
    std::vector<std::string> out;
    for (const std::string& e : events_) {
      // Drops these events before comparing, so only commands, boxes, holds and releases take
      // part.
      if (e == "messages" || e.rfind("sleep", 0) == 0) continue;
      if (e == "command" && !out.empty() && out.back() == "command") continue;
      // Every box event counts as "box", so the expectations need not match its text.
      out.push_back(e.rfind("box", 0) == 0 ? "box" : e);
    }
    return out;
  }
  std::vector<std::string> events_;
  testing::FakeClock clock_;
  std::unique_ptr<TForm1> form_;
};

TEST_F(SleepInhibitorDuringRun, HeldFromTheFirstCommandToTheEndOfEveryEnding) {
  const std::vector<Ending> endings = {
      {"success", "LVA-101", [](const SeenCommand&) { return false; }, 0, ""},
      {"download failure", "LVA-101", IsChunk, 999, "Error 911!"},
      {"commit failure", "LVA-101", IsCommit, 259, "Error 979!!!"},
      {"drive not back after the flash", "LVA-101",
       [committed = std::make_shared<bool>(false)](const SeenCommand& c) {
         // The shared flag survives copies of the std::function; once the commit has been seen,
         // every later inquiry (0x12) fails.
         if (IsCommit(c)) *committed = true;
         return *committed && c.cdb[0] == 0x12;
       },
       259, "Flash may error"},
  };
  for (const Ending& ending : endings) {
    SCOPED_TRACE(ending.name);
    // Each ending starts from a fresh form and a full reset, as the fixture's own SetUp would
    // give.
    form_.reset();
    SetUp();
    const auto stamp = testing::ValidStamp(ending.model);
    LoadPackage(stamp.data(), stamp.size());
    // The handler captures ending by reference and is used only within this iteration.
    Layer().onExecute = [&](const SeenCommand& command) {
      events_.push_back("command");
      Answer answer = testing::DemoDriveAnswer(command);
      if (ending.fails(command)) answer.ok = false;
      return answer;
    };
    form_ = std::make_unique<TForm1>();
    ASSERT_EQ(1, UpdateQueueLength);
    // Events from building the form are dropped, so only the run is compared.
    events_.clear();
    form_->bbFlashClick();

    const std::string hold = "hold ZEB Kalibrex: Updating drive firmware";
    // In every ending the hold comes before the first command, and the release comes last, after
    // any message box.
    std::vector<std::string> expected = {hold, "command"};
    if (*ending.box) expected.push_back("box");
    expected.push_back("release");
    EXPECT_EQ(expected, Trimmed());
    EXPECT_EQ(ending.exitCode, ExitCode);
    if (*ending.box) {
      EXPECT_TRUE(std::any_of(events_.begin(), events_.end(),
                              [&](const std::string& e) { return e.find(ending.box) != std::string::npos; }));
    }
  }
}

TEST_F(SleepInhibitorDuringRun, AnEmptyQueueStillReleasesAndAClickDuringTheRunTakesNoSecondHold) {
  // A negative device type makes the layer report no device, so the queue stays empty.
  Layer().deviceType = [](int, int, int) { return -1; };
  form_ = std::make_unique<TForm1>();
  ASSERT_EQ(0, UpdateQueueLength);
  events_.clear();
  form_->bbFlashClick();
  // Even with nothing to update, the hold is taken and then released around the message box.
  EXPECT_EQ((std::vector<std::string>{"hold ZEB Kalibrex: Updating drive firmware", "box", "release"}), Trimmed());

  form_.reset();
  SetUp();
  bool clicked = false;
  Layer().onExecute = [&](const SeenCommand& command) {
    // At the first chunk the user clicks eUpdate five times and bbFlash once; the run must take no
    // second hold and must release once, at the end.
    if (IsChunk(command) && !clicked) {
      clicked = true;
      for (int click = 0; click < 5; ++click) Form1->eUpdate.UserClick();
      Form1->bbFlash.UserClick();
    }
    return testing::DemoDriveAnswer(command);
  };
  form_ = std::make_unique<TForm1>();
  ASSERT_EQ(1, UpdateQueueLength);
  events_.clear();
  form_->bbFlashClick();
  EXPECT_TRUE(clicked);
  EXPECT_EQ(1, std::count(events_.begin(), events_.end(), "release"));
  EXPECT_EQ(
      1, std::count_if(events_.begin(), events_.end(), [](const std::string& e) { return e.rfind("hold", 0) == 0; }));
  EXPECT_EQ("release", events_.back());
}

TEST(SleepInhibitor, ReleasesOnceWhetherReleasedByHandMovedOrDestroyed) {
  int releases = 0;
  {
    // Moving leaves the source not held. Release runs the callback once, and a second Release does
    // nothing.
    os::SleepInhibitor first([&] { ++releases; });
    EXPECT_TRUE(first.Held());
    os::SleepInhibitor second = std::move(first);
    EXPECT_FALSE(first.Held());
    EXPECT_EQ(0, releases);
    second.Release();
    EXPECT_EQ(1, releases);
    second.Release();
    EXPECT_EQ(1, releases);
  }
  EXPECT_EQ(1, releases);
  {
    os::SleepInhibitor kept([&] { ++releases; });
    // Assignment releases the old hold (1 + 1 = 2); the end of the scope releases the new one (2 +
    // 10 = 12).
    kept = os::SleepInhibitor([&] { releases += 10; });  // the old hold ends when replaced
    EXPECT_EQ(2, releases);
  }
  EXPECT_EQ(12, releases);
}

}  // namespace
}  // namespace kalibrex
