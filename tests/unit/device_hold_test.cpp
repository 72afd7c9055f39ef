// One writer per drive, as the system asks for it: when a drive is held and let go, what a refusal or a layer
// without the request means, and that every ending lets the held drives go.
#include "drive/device_hold.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "app/main_form.h"
#include "app/startup.h"
#include "drive/enumeration.h"
#include "frontend/shared_routines.h"
#include "platform/aspi/aspi_records.h"
#include "platform/toolkit/application.h"
#include "test_support.h"
#include "update/discovery.h"
#include "update/update_run.h"

namespace kalibrex {
namespace {

using testing::Layer;
using Requests = std::vector<std::string>;

class DeviceHold : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::ResetEverything(&events_, &clock_);
    Layer().onExecute = testing::DemoDriveAnswer;
  }
  void TearDown() override {
    form_.reset();
    os::SetClockForTests(nullptr);
  }
  void Create() { form_ = std::make_unique<TForm1>(); }
  // The hold requests and the commands' targets, in order: "hold 1", "exec 1", "release 1".
  Requests Trace() const {
    Requests trace;
    std::size_t command = 0;
    for (const std::string& request : Layer().requests) {
      if (request == "exec")
        trace.push_back("exec " + std::to_string(Layer().commands[command++].target));
      else if (request.rfind("hold", 0) == 0 || request.rfind("release", 0) == 0)
        trace.push_back(request);
    }
    return trace;
  }
  std::vector<std::string> events_;
  testing::FakeClock clock_;
  std::unique_ptr<TForm1> form_;
};

std::uint8_t Grant(int, bool, std::string&) { return aspi::SS_COMP; }

TEST_F(DeviceHold, ALayerWithoutTheRequestIsUsedAsBefore) {
  Create();
  ASSERT_EQ(1, UpdateQueueLength);
  form_->bbFlashClick();
  EXPECT_EQ(0, ExitCode);
  EXPECT_FALSE(DeviceHeld(0));
  // Asked once, at the selection; never told to let go of what it never held.
  EXPECT_EQ(0, std::count_if(Layer().requests.begin(), Layer().requests.end(),
                             [](const std::string& r) { return r.rfind("release", 0) == 0; }));
}

TEST_F(DeviceHold, HeldFromTheSelectionToTheEndOfItsUpdate) {
  Layer().onHold = Grant;
  Create();
  ASSERT_EQ(1, UpdateQueueLength);
  EXPECT_TRUE(DeviceHeld(0)) << "queued, it stays held until its update";
  const Requests selection = Trace();
  // The drive list's INQUIRY and probe come before the hold; the selection's reads after it.
  ASSERT_GE(selection.size(), 3u);
  EXPECT_EQ((Requests{"exec 1", "exec 1", "hold 1"}), Requests(selection.begin(), selection.begin() + 3));
  form_->bbFlashClick();
  EXPECT_EQ(0, ExitCode);
  const Requests all = Trace();
  EXPECT_EQ("release 1", all.back());
  EXPECT_EQ("exec 1", all[all.size() - 2]);
  EXPECT_EQ(1, std::count(all.begin(), all.end(), "release 1"));
  EXPECT_FALSE(DeviceHeld(0));
}

TEST_F(DeviceHold, EveryEndingLetsTheHeldDrivesGo) {
  struct Case {
    const char* name;
    void (*end)(TForm1&);
  };
  const Case cases[] = {
      {"Exit before the run",
       [](TForm1& form) {
         form.btnExit.SetEnabled(true);
         form.btnExit.UserClick();
       }},
      {"window closed", [](TForm1& form) { form.UserClose(); }},
      {"Error 911", [](TForm1&) { AbortError911(); }},
      {"Error 972", [](TForm1&) { AbortError972(); }},
      {"EndRun", [](TForm1&) { EndRun({.message = "x"}); }},
      {"TerminateApplication", [](TForm1&) { TerminateApplication(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::ResetEverything(&events_, &clock_);
    Layer().onExecute = testing::DemoDriveAnswer;
    Layer().deviceType = [](int, int target, int lun) { return (target == 1 || target == 3) && lun == 0 ? 5 : -1; };
    Layer().onHold = Grant;
    Create();
    ASSERT_EQ(2, UpdateQueueLength);
    ASSERT_TRUE(DeviceHeld(0) && DeviceHeld(1));
    Layer().requests.clear();
    c.end(*form_);
    EXPECT_EQ((Requests{"release 1", "release 3"}), Trace());
    EXPECT_FALSE(AspiLibraryHeld());
    form_.reset();
  }
}

TEST_F(DeviceHold, ADriveSomeoneElseHoldsIsSentNothingMore) {
  Layer().deviceType = [](int, int target, int lun) { return (target == 1 || target == 3) && lun == 0 ? 5 : -1; };
  Layer().onHold = [](int target, bool, std::string& reason) {
    if (target == 3) return aspi::SS_COMP;
    reason.assign(200, 'r');  // a layer that fills the whole field, without an end
    return aspi::SS_ERR;
  };
  Create();
  ASSERT_EQ(1, UpdateQueueLength);
  EXPECT_EQ(1, UpdateQueue[0]);
  EXPECT_EQ(std::string(160, 'r'), HoldRefusalReason(0));
  form_->bbFlashClick();
  EXPECT_EQ(0, ExitCode);
  const Requests all = Trace();
  const auto refused = std::find(all.begin(), all.end(), "hold 1");
  ASSERT_NE(refused, all.end());
  EXPECT_EQ(all.end(), std::find(refused, all.end(), "exec 1")) << "nothing after the refusal";
  EXPECT_EQ(0, std::count(all.begin(), all.end(), "release 1"));
  EXPECT_EQ("release 3", all.back());
}

}  // namespace
}  // namespace kalibrex
