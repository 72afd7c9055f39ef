/*
 * Exercises the main window TForm1 on a headless recording back-end, with global state reset by
 * ResetEverything before each test. It checks the caption and version field at creation, and the
 * layout against tests/data/form_layout.json. It also covers the five-click unlock on the version
 * field, Timer3 and queued update runs, WaitWithMessages's slicing, the system-menu routines, and
 * the Update button with and without a queue. Tests drive the form by calling handlers directly or
 * simulating user clicks. They then read events_ (message boxes, sleeps, message processing),
 * Layer().commands, and globals such as ExitCode, ForceMode and UpdateQueueLength.
 */
#include "app/main_form.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "app/startup.h"
#include "drive/enumeration.h"
#include "frontend/shared_routines.h"
#include "package/package.h"
#include "platform/toolkit/application.h"
#include "test_support.h"
#include "update/discovery.h"
#include "update/update_run.h"

namespace kalibrex {
namespace {

using nlohmann::json;
using testing::Layer;

// Names each control kind the way form_layout.json spells it, with "?" for a value outside the
// listed kinds.
const char* KindName(toolkit::ControlKind kind) {
  switch (kind) {
    case toolkit::ControlKind::Form: return "Form";
    case toolkit::ControlKind::ComboBox: return "ComboBox";
    case toolkit::ControlKind::Panel: return "Panel";
    case toolkit::ControlKind::GlyphButton: return "GlyphButton";
    case toolkit::ControlKind::Button: return "Button";
    case toolkit::ControlKind::Edit: return "Edit";
    case toolkit::ControlKind::Label: return "Label";
    case toolkit::ControlKind::ProgressBar: return "ProgressBar";
    case toolkit::ControlKind::StatusBar: return "StatusBar";
  }
  return "?";
}

// Fonts are compared by name, height and bold only.
json FontRow(const toolkit::FontSpec& font) {
  return {{"name", font.name}, {"height", font.height}, {"bold", font.bold}};
}

// Headless, plus what the form handed over when it was realized, in the shape of tests/data/form_layout.json:
// the state every back-end builds its window from.
class RealizingBackend : public testing::RecordingBackend {
 public:
  using RecordingBackend::RecordingBackend;
  // Called when the form is realized; it fills "form", "controls" and "timers", so a missing
  // "form" key means it never ran.
  void FormRealized(toolkit::Form& form) override {
    realized["form"] = {{"name", form.Name()},
                        {"client_width", form.ClientWidth()},
                        {"client_height", form.ClientHeight()},
                        {"caption", form.Caption()},
                        {"font", FontRow(form.font)}};
    // Controls and timers register separately, each in the order the members are declared and built.
    json controls = json::array();
    // Parent is the parent control's name, or an empty string for a control that has none.
    for (const toolkit::Control* c : form.Controls()) {
      controls.push_back({{"name", c->Name()},
                          {"kind", KindName(c->Kind())},
                          {"parent", c->Parent() ? c->Parent()->Name() : ""},
                          {"left", c->Left()},
                          {"top", c->Top()},
                          {"width", c->Width()},
                          {"height", c->Height()},
                          {"caption", c->Caption()},
                          {"font", FontRow(c->font)},
                          {"enabled", c->Enabled()},
                          {"visible", c->Visible()}});
    }
    realized["controls"] = controls;
    json timers = json::array();
    for (const toolkit::Timer* t : form.Timers()) {
      timers.push_back(
          {{"name", t->Name()}, {"kind", "Timer"}, {"interval_ms", t->Interval()}, {"enabled", t->Enabled()}});
    }
    realized["timers"] = timers;
  }
  json realized;
};

class MainForm : public ::testing::Test {
 protected:
  void SetUp() override { testing::ResetEverything(&events_, &clock_); }
  // The form is destroyed while the clock hook still points at clock_; the hook is cleared before
  // clock_ goes with the fixture.
  void TearDown() override {
    form_.reset();
    os::SetClockForTests(nullptr);
  }
  // Constructing TForm1 runs discovery, which sends drive commands and sets UpdateQueueLength.
  void Create() { form_ = std::make_unique<TForm1>(); }
  // True when any recorded event contains text as a substring.
  bool Shown(const std::string& text) const {
    return std::any_of(events_.begin(), events_.end(),
                       [&](const std::string& e) { return e.find(text) != std::string::npos; });
  }
  std::vector<std::string> events_;
  testing::FakeClock clock_;
  std::unique_ptr<TForm1> form_;
};

TEST_F(MainForm, CreationSetsCaptionVersionAndButtons) {
  // With SilentMode set, creation appends "-Silent Mode" to the caption, hides bbFlash and leaves
  // btnExit disabled.
  SilentMode = true;
  Create();
  EXPECT_EQ(" Bexora3M v8.3-Silent Mode", form_->Caption());
  EXPECT_EQ("D205", form_->eUpdate.Text());
  EXPECT_FALSE(form_->bbFlash.Visible());
  EXPECT_FALSE(form_->btnExit.Enabled());
  EXPECT_TRUE(form_->bbFlash.Enabled());
  EXPECT_TRUE(form_->CreationDone());
}

TEST_F(MainForm, ControlsAreTheReferenceLayout) {
  std::ifstream file(KALIBREX_SOURCE_DIR "/tests/data/form_layout.json");
  ASSERT_TRUE(file) << "tests/data/form_layout.json is missing";
  const json table = json::parse(file);
  auto backend = std::make_unique<RealizingBackend>(&events_);
  // realized refers into the back-end object, which lives on inside Application after the
  // unique_ptr is moved, so the reference stays valid.
  const json& realized = backend->realized;
  toolkit::Application::Instance().SetBackendForTests(std::move(backend));
  Create();
  ASSERT_TRUE(realized.contains("form")) << "the form was never realized";

  EXPECT_EQ(table["form"], realized["form"]);
  // The declared order interleaves timers and controls; each kind keeps its own order within it.
  json controls = json::array();
  json timers = json::array();
  // Reference rows are split by kind, because the back-end reports timers apart from controls.
  for (const json& row : table["controls"]) (row["kind"] == "Timer" ? timers : controls).push_back(row);
  std::vector<std::string> names;
  std::vector<std::string> realizedNames;
  for (const json& row : controls) names.push_back(row["name"]);
  for (const json& row : realized["controls"]) realizedNames.push_back(row["name"]);
  // Names are compared first, so a missing or reordered control shows up as a name list; the rows
  // are then compared one by one and labelled by name.
  ASSERT_EQ(names, realizedNames);
  for (std::size_t i = 0; i < controls.size(); ++i) EXPECT_EQ(controls[i], realized["controls"][i]) << names[i];
  EXPECT_EQ(timers, realized["timers"]);
}

TEST_F(MainForm, VersionIsUpperCasedAndAnEmptyOneKeepsUpdateDisabled) {
  // A lower-case version in the stamp appears upper-cased in eUpdate.
  auto stamp = testing::ValidStamp("LVA-101", "d2a5");
  LoadPackage(stamp.data(), stamp.size());
  Create();
  EXPECT_EQ("D2A5", form_->eUpdate.Text());

  form_.reset();
  stamp = testing::ValidStamp("LVA-101", "");
  LoadPackage(stamp.data(), stamp.size());
  Create();
  EXPECT_EQ("", form_->eUpdate.Text());
  EXPECT_FALSE(form_->bbFlash.Enabled());
  // Four clicks do nothing; the fifth enables bbFlash and sets ForceMode even though the version
  // is empty.
  for (int click = 0; click < 4; ++click) form_->eUpdate.UserClick();
  EXPECT_FALSE(form_->bbFlash.Enabled());
  EXPECT_FALSE(ForceMode);
  form_->eUpdate.UserClick();
  EXPECT_TRUE(form_->bbFlash.Enabled());
  EXPECT_TRUE(ForceMode);
}

TEST_F(MainForm, ForceClickCountWrapsAndOnlyTheFifthClickActs) {
  Create();
  form_->bbFlash.SetEnabled(false);
  // Clicks 6 through 256 bring the count back to 0 (256 clicks in all) without enabling bbFlash;
  // five more clicks then act again.
  for (int click = 0; click < 5; ++click) form_->eUpdateClick();
  EXPECT_TRUE(form_->bbFlash.Enabled());
  form_->bbFlash.SetEnabled(false);
  for (int click = 5; click < 256; ++click) form_->eUpdateClick();
  EXPECT_EQ(0, ForceClickCount);
  EXPECT_FALSE(form_->bbFlash.Enabled());
  for (int click = 0; click < 5; ++click) form_->eUpdateClick();
  EXPECT_TRUE(form_->bbFlash.Enabled());
}

TEST_F(MainForm, Timer3WaitsForAQueueAndTicksOnce) {
  Create();
  // Silent, empty queue: keeps ticking, does nothing.
  SilentMode = true;
  UpdateQueueLength = 0;
  // Silent with an empty queue: three ticks leave the timer running and Tag at 0.
  for (int tick = 0; tick < 3; ++tick) form_->Timer3Timer();
  EXPECT_TRUE(form_->Timer3.Enabled());
  EXPECT_EQ(0, form_->Timer3.Tag());

  // Not silent, a queue: one tick disables the timer and starts nothing.
  SilentMode = false;
  UpdateQueueLength = 1;
  // Cleared so that any command sent by the tick would show.
  Layer().commands.clear();
  form_->Timer3Timer();
  EXPECT_FALSE(form_->Timer3.Enabled());
  EXPECT_EQ(0, form_->Timer3.Tag());
  EXPECT_TRUE(Layer().commands.empty());
  EXPECT_FALSE(toolkit::Application::Instance().Terminated());
}

TEST_F(MainForm, Timer3DoesNothingDuringCreation) {
  SilentMode = true;
  // A tick arriving while discovery runs (inside a drive command) must not start the run.
  Layer().onExecute = [](const testing::SeenCommand& command) {
    UpdateQueueLength = 1;
    if (Form1) Form1->Timer3Timer();
    UpdateQueueLength = 0;
    return testing::DemoDriveAnswer(command);
  };
  Create();
  EXPECT_TRUE(form_->Timer3.Enabled());
  EXPECT_EQ(0, form_->Timer3.Tag());
}

TEST_F(MainForm, ExitBeforeTimer3FiresStopsTheRun) {
  SilentMode = true;
  Layer().onExecute = testing::DemoDriveAnswer;
  Create();
  ASSERT_EQ(1, UpdateQueueLength);
  // Enabled by hand, since creation in silent mode leaves btnExit disabled.
  form_->btnExit.SetEnabled(true);
  form_->btnExit.UserClick();
  EXPECT_FALSE(form_->Timer3.Enabled());
  EXPECT_EQ(0, form_->Timer3.Tag());
  EXPECT_TRUE(toolkit::Application::Instance().Terminated());
  // Exiting also released the ASPI library.
  EXPECT_FALSE(AspiLibraryHeld());
  const std::size_t sent = Layer().commands.size();
  // A tick after exit must send no further drive command.
  form_->Timer3Timer();
  EXPECT_EQ(sent, Layer().commands.size());
}

TEST_F(MainForm, WaitWithMessagesPattern) {
  // Pointing the clock at events_ records each sleep alongside the back-end's message processing.
  clock_.events = &events_;
  struct Case {
    std::int32_t ms;
    std::vector<std::string> expected;
  } cases[] = {
      {1000, {"sleep 1000"}},
      {1001, {"sleep 1000", "messages", "sleep 1"}},
      {2500, {"sleep 1000", "messages", "sleep 1000", "messages", "sleep 500"}},
      {3000, {"sleep 1000", "messages", "sleep 1000", "messages", "sleep 1000"}},
  };
  for (const Case& c : cases) {
    events_.clear();
    WaitWithMessages(c.ms);
    EXPECT_EQ(c.expected, events_) << c.ms;
  }
}

TEST_F(MainForm, SystemMenuRoutinesChangeOnlyTheirFlag) {
  Create();
  toolkit::BorderIconSet icons{true, true, true, true};
  form_->InitBorderIcons(icons);
  // RemoveSystemMenu clears only the first flag and RestoreSystemMenu sets only it, so restoring
  // with every flag false gives {true, false, false, false}.
  RemoveSystemMenu();
  EXPECT_EQ((toolkit::BorderIconSet{false, true, true, true}), form_->BorderIcons());
  RestoreSystemMenu();
  EXPECT_EQ(icons, form_->BorderIcons());
  form_->InitBorderIcons({false, false, false, false});
  RestoreSystemMenu();
  EXPECT_EQ((toolkit::BorderIconSet{true, false, false, false}), form_->BorderIcons());
}

TEST_F(MainForm, CloseBoxIsInertWithoutTheSystemMenu) {
  Create();
  RemoveSystemMenu();
  // Without the system menu the close box does nothing; once it is restored, the same close
  // terminates the application.
  form_->UserClose();
  EXPECT_FALSE(toolkit::Application::Instance().Terminated());
  RestoreSystemMenu();
  form_->UserClose();
  EXPECT_TRUE(toolkit::Application::Instance().Terminated());
}

TEST_F(MainForm, NoNestedRunAndNoDriveSwitchDuringARun) {
  Layer().supportInfo = 0x0101;
  // Only targets 0 and 1 at LUN 0 report type 5, giving two drives and a queue of 2.
  Layer().deviceType = [](int, int target, int lun) { return (target <= 1 && lun == 0) ? 5 : -1; };
  int reads = 0;
  // The hook acts on the first command with these three CDB bytes during a run, and only that
  // once.
  Layer().onExecute = [&reads](const testing::SeenCommand& command) {
    const bool pageRead = command.cdb[0] == 0xF3 && command.cdb[1] == 0x0F && command.cdb[2] == 0x02;
    if (pageRead && UpdateRunActive() && ++reads == 1) {
      // The person clicks the version five times, then Update, and picks the other drive, mid-run.
      for (int click = 0; click < 5; ++click) Form1->eUpdate.UserClick();
      Form1->bbFlash.UserClick();
      Form1->cbDrv.UserSelect(0);
    }
    return testing::DemoDriveAnswer(command);
  };
  Create();
  ASSERT_EQ(2, UpdateQueueLength);
  Layer().commands.clear();
  form_->bbFlashClick();
  EXPECT_FALSE(Shown("does not match"));
  EXPECT_EQ(0, ExitCode);
  // Drive 1 (target 1) first, and every one of its commands went to it; then drive 0.
  ASSERT_FALSE(Layer().commands.empty());
  std::size_t firstOfDrive0 = 0;
  while (firstOfDrive0 < Layer().commands.size() && Layer().commands[firstOfDrive0].target == 1) ++firstOfDrive0;
  // Drive 1 must have received more than 50 commands before drive 0's first.
  EXPECT_GT(firstOfDrive0, 50u);
  for (std::size_t i = firstOfDrive0; i < Layer().commands.size(); ++i) EXPECT_EQ(0, Layer().commands[i].target);
}

TEST_F(MainForm, UpdateWithAnEmptyQueueReportsTheMismatch) {
  Create();
  ASSERT_EQ(0, UpdateQueueLength);
  ExitCode = 0;
  Layer().commands.clear();
  events_.clear();
  form_->bbFlashClick();
  // The mismatch box is the only recorded event, so nothing else reaches the back-end before
  // termination.
  EXPECT_EQ(std::vector<std::string>{"box : The device does not match with this FW !!! "}, events_);
  EXPECT_EQ(259, ExitCode);
  EXPECT_TRUE(toolkit::Application::Instance().Terminated());
  EXPECT_TRUE(Layer().commands.empty());
  EXPECT_FALSE(form_->bbFlash.Enabled());
  EXPECT_FALSE(form_->BorderIcons().systemMenu);
}

}  // namespace
}  // namespace kalibrex
