// The long path of ExecuteCommand at its time-out boundary: a command whose worker ends after CommandTimeout
// one-second steps returns its own result, one step more gives "Time Out" whatever the drive said.
//
// The fake drive holds its answer back until the user-interface thread has made exactly the wanted number of
// steps, so the count is exact whatever the machine's load; each step still waits one real second.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "drive/command.h"
#include "drive/drive_commands.h"
#include "drive/enumeration.h"
#include "platform/toolkit/application.h"
#include "test_support.h"

namespace kalibrex {
namespace {

using testing::Layer;

// Counts the one-second steps (each ends by processing messages) and lets the drive answer after the n-th.
class StepGate {
 public:
  void Arm(int answerAfter) {
    std::lock_guard lock(mutex_);
    answerAfter_ = answerAfter;
    steps_ = 0;
  }
  void Step() {
    std::lock_guard lock(mutex_);
    ++steps_;
    changed_.notify_all();
  }
  // On the worker: returns once the wanted number of steps has been made.
  void AwaitAnswerTime() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return steps_ >= answerAfter_; });
  }
  int Steps() {
    std::lock_guard lock(mutex_);
    return steps_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int answerAfter_ = 0;
  int steps_ = 0;
};

class SteppingBackend : public testing::RecordingBackend {
 public:
  SteppingBackend(std::vector<std::string>* events, StepGate& gate) : RecordingBackend(events), gate_(gate) {}
  void ProcessMessages() override {
    RecordingBackend::ProcessMessages();
    gate_.Step();
  }

 private:
  StepGate& gate_;
};

class LongCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::ResetEverything(&events_, &clock_);
    ASSERT_TRUE(EnumerateAspiDevices());
    toolkit::Application::Instance().SetBackendForTests(std::make_unique<SteppingBackend>(&events_, gate_));
  }
  void TearDown() override { os::SetClockForTests(nullptr); }
  std::vector<std::string> events_;
  testing::FakeClock clock_;
  StepGate gate_;
};

TEST_F(LongCommand, TimeOutOnlyAfterMoreStepsThanTheCommandTimeout) {
  constexpr std::uint32_t kTimeoutSeconds = 2;
  const std::string timeOutBox = "box OK: Time Out";
  struct Case {
    const char* name;
    int steps;
    bool driveSucceeds;
    bool result;
    bool timedOut;
  } cases[] = {
      {"no step, the drive fails: its own failure", 0, false, false, false},
      {"CommandTimeout steps: the drive's success", kTimeoutSeconds, true, true, false},
      {"one step more: Time Out although the drive succeeded", kTimeoutSeconds + 1, true, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CommandTimeout = kTimeoutSeconds;
    LongCommandMode = false;
    events_.clear();
    gate_.Arm(c.steps);
    Layer().onExecute = [this, &c](const testing::SeenCommand&) {
      gate_.AwaitAnswerTime();
      return testing::Answer{.ok = c.driveSucceeds};
    };
    EXPECT_EQ(c.result, CommitFirmware(0x04));
    ASSERT_EQ(c.steps, gate_.Steps()) << "the worker did not end right after the wanted step";
    const auto boxes = std::count(events_.begin(), events_.end(), timeOutBox);
    EXPECT_EQ(c.timedOut ? 1 : 0, boxes);
  }
}

}  // namespace
}  // namespace kalibrex
