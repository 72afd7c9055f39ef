// The pass-through layer's side of holding a drive for one writer (SC_KX_HOLD_DEVICE), and the limits every
// execute request meets before it reaches the driver: the transfer length, a data-out residual, and nothing
// thrown inside the layer ever leaving it.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/aspi-spti/spti_messages.h"
#include "platform/aspi-spti/tests/spti_layer_fixture.h"
#include "platform/aspi/aspi_records.h"
#include "platform/aspi/layer_requests.h"
#include "platform/aspi/tests/layer_test_requests.h"

namespace kalibrex::aspi_spti {
namespace {

using namespace kalibrex::aspi;
using namespace kalibrex::aspi::layer_tests;
using testing::DriveAnswer;

// Fill value for a buffer the layer must leave alone. Finding any other byte there afterwards
// shows that something wrote into it.
constexpr std::uint8_t kCanaryByte = 0xee;
// How the refusal messages name drive 0: its path followed by the identity the fake drive reports.
const std::string kDrive0 = CdRomPath(0) + " (KALIBREX FAKE DVD-RW 1.00)";

// SRB_Reason is filled with 'x' and left without a terminator. A test can then see whether the
// layer wrote a terminated reason or left the record as it was sent.
SRB_KxHoldDevice HoldRecord(std::uint8_t target, bool hold) {
  SRB_KxHoldDevice srb{};
  srb.SRB_Cmd = SC_KX_HOLD_DEVICE;
  srb.SRB_Target = target;
  srb.SRB_Hold = hold ? 1 : 0;
  std::memset(srb.SRB_Reason, 'x', sizeof srb.SRB_Reason);
  return srb;
}

// The hold calls of CdRom0, named as the fake logs them.
std::vector<std::string> Calls(std::initializer_list<const char*> names) {
  std::vector<std::string> calls;
  // Each name is prefixed with the CdRom0 path and a space, the form in which the fake logs its
  // hold calls.
  for (const char* name : names) calls.push_back(CdRomPath(0) + " " + name);
  return calls;
}

const std::vector<std::string> kFullHold =
    Calls({"lock volume", "is mounted", "dismount", "exclusive Kalibrex", "notification off"});
// The release undoes only the steps that leave something held, and in reverse order. The mounted
// check and the dismount have nothing to undo.
const std::vector<std::string> kFullRelease = Calls({"notification on", "exclusive release", "unlock volume"});

class AspiSptiHold : public AspiSpti {
 protected:
  void SetUp() override {
    AspiSpti::SetUp();
    AddTwoDrives();
  }

  // Returns the status of a hold request for the target. When reason is given, it receives
  // SRB_Reason up to its first zero or its full size, and the check below fails the test if no
  // terminator was written.
  std::uint8_t Hold(std::uint8_t target, std::string* reason = nullptr) {
    SRB_KxHoldDevice srb = HoldRecord(target, true);
    const std::uint8_t status = Send(srb);
    if (reason) *reason = std::string(srb.SRB_Reason, strnlen(srb.SRB_Reason, sizeof srb.SRB_Reason));
    EXPECT_NE(std::memchr(srb.SRB_Reason, '\0', sizeof srb.SRB_Reason), nullptr) << "SRB_Reason is terminated";
    return status;
  }

  std::uint8_t Let(std::uint8_t target) {
    SRB_KxHoldDevice srb = HoldRecord(target, false);
    return Send(srb);
  }

  // Takes the calls logged so far.
  std::vector<std::string> TakeCalls() {
    std::vector<std::string> calls;
    // Swapping leaves the fake's log empty, so each call returns only what happened since the
    // previous one.
    calls.swap(platform_.hold_calls);
    return calls;
  }
};

TEST_F(AspiSptiHold, HoldsInOrderBeforeTheFirstCommandAndLetsGoInReverse) {
  EXPECT_EQ(Hold(0), SS_COMP);
  EXPECT_EQ(TakeCalls(), kFullHold);
  EXPECT_TRUE(platform_.requests.empty()) << "holding sends the drive no command";
  EXPECT_EQ(Hold(0), SS_COMP);
  EXPECT_TRUE(TakeCalls().empty()) << "holding twice takes nothing more";

  EXPECT_EQ(TestUnitReady(0), SS_ERR);  // no disc; the drive answers through the held handle
  ASSERT_EQ(platform_.requests.size(), 1u);
  EXPECT_EQ(platform_.OpenHandles(), 1u) << "the hold and the commands share one handle";

  EXPECT_EQ(Let(0), SS_COMP);
  EXPECT_EQ(TakeCalls(), kFullRelease);
  EXPECT_EQ(Let(0), SS_COMP);
  EXPECT_TRUE(TakeCalls().empty()) << "a drive not held has nothing to give back";
  EXPECT_TRUE(platform_.told.empty());

  EXPECT_EQ(Hold(1), SS_COMP);
  EXPECT_EQ(TakeCalls().size(), kFullHold.size()) << "each drive is held on its own";
  // Target 2 lies past the two drives the fixture adds, and is refused for holding and letting go
  // alike.
  EXPECT_EQ(Hold(2), SS_NO_DEVICE);
  EXPECT_EQ(Let(2), SS_NO_DEVICE);
}

TEST_F(AspiSptiHold, PassesOverWhatTheSystemDoesNotHave) {
  struct Case {
    const char* name;
    std::map<std::string, std::uint32_t> errors;
    bool mounted;
    std::vector<std::string> hold;
    std::vector<std::string> release;
  };
  // In each case the system lacks one step. The hold still succeeds and the release skips exactly
  // the undo of the missing step. A lock that fails as unsupported also skips the mounted check
  // and the dismount, and then there is no unlock.
  const Case cases[] = {
      {"no file system mounted: nothing to dismount",
       {},
       false,
       Calls({"lock volume", "is mounted", "exclusive Kalibrex", "notification off"}),
       kFullRelease},
      {"no volume to lock (no disc)",
       {{"lock volume", kErrorInvalidFunction}},
       true,
       Calls({"lock volume", "exclusive Kalibrex", "notification off"}),
       Calls({"notification on", "exclusive release"})},
      {"no exclusive access before Vista",
       {{"exclusive Kalibrex", kErrorInvalidFunction}},
       true,
       kFullHold,
       Calls({"notification on", "unlock volume"})},
      {"exclusive access refused as malformed",
       {{"exclusive Kalibrex", kErrorInvalidParameter}},
       true,
       kFullHold,
       Calls({"notification on", "unlock volume"})},
      {"notification cannot be switched off",
       {{"notification off", kErrorNotSupported}},
       true,
       kFullHold,
       Calls({"exclusive release", "unlock volume"})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Reinstalling resets the layer between cases. The call log is cleared afterwards so only this
    // case's calls are compared.
    InstallPlatformForTests(&platform_);
    platform_.hold_calls.clear();
    platform_.devices[CdRomPath(0)].hold_errors = c.errors;
    platform_.devices[CdRomPath(0)].mounted = c.mounted;
    EXPECT_EQ(Hold(0), SS_COMP);
    EXPECT_EQ(TakeCalls(), c.hold);
    EXPECT_EQ(Let(0), SS_COMP);
    EXPECT_EQ(TakeCalls(), c.release);
  }
  EXPECT_TRUE(platform_.told.empty());
}

TEST_F(AspiSptiHold, RefusesADriveAnotherProgramHoldsAndSendsItNothing) {
  const std::string in_use = "The drive " + kDrive0 + " is in use by another program.";
  struct Case {
    const char* name;
    std::uint32_t open_error;
    std::map<std::string, std::uint32_t> errors;
    std::vector<std::string> calls;  // taken and given back
    Trouble told;
    std::string reason;
  };
  // Any lock refusal from another holder stops at once. An exclusive-access refusal after a
  // successful lock gives the lock back, while a busy refusal after an unsupported lock has
  // nothing to return. The two open errors fail before any hold call is made.
  const Case cases[] = {
      {"its volume is open elsewhere",
       0,
       {{"lock volume", kErrorAccessDenied}},
       Calls({"lock volume"}),
       Trouble::kHeldByOtherProgram,
       in_use},
      {"its volume is locked elsewhere",
       0,
       {{"lock volume", kErrorLockViolation}},
       Calls({"lock volume"}),
       Trouble::kHeldByOtherProgram,
       in_use},
      {"another program has exclusive access",
       0,
       {{"exclusive Kalibrex", kErrorAccessDenied}},
       Calls({"lock volume", "is mounted", "dismount", "exclusive Kalibrex", "unlock volume"}),
       Trouble::kHeldByOtherProgram,
       in_use},
      {"exclusive access busy",
       0,
       {{"exclusive Kalibrex", kErrorBusy}, {"lock volume", kErrorInvalidFunction}},
       Calls({"lock volume", "exclusive Kalibrex"}),
       Trouble::kHeldByOtherProgram,
       in_use},
      {"opened without sharing elsewhere", kErrorSharingViolation, {}, {}, Trouble::kHeldByOtherProgram, in_use},
      {"not administrator",
       kErrorAccessDenied,
       {},
       {},
       Trouble::kNotAdministrator,
       "Kalibrex may not use the drive " + kDrive0 + " (access denied)."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh fake per case, so its told, opens and requests logs start empty.
    FakeSptiPlatform platform;
    platform.devices[CdRomPath(0)].command_open_error = c.open_error;
    platform.devices[CdRomPath(0)].hold_errors = c.errors;
    InstallPlatformForTests(&platform);
    // Two attempts: the hold calls repeat on each one, while the user is told only on the first.
    for (int attempt = 0; attempt < 2; ++attempt) {
      platform.devices[CdRomPath(0)].mounted = true;  // as the other program keeps it
      SRB_KxHoldDevice srb = HoldRecord(0, true);
      EXPECT_EQ(Send(srb), SS_ERR);
      EXPECT_EQ(std::string(srb.SRB_Reason), c.reason);
    }
    // The expected log is the case's calls once for each of the two attempts.
    std::vector<std::string> twice = c.calls;
    twice.insert(twice.end(), c.calls.begin(), c.calls.end());
    EXPECT_EQ(platform.hold_calls, twice) << "what was taken before the refusal is given back at once";
    EXPECT_EQ(platform.told, (std::vector<std::string>{TroubleMessage(c.told, kDrive0, c.open_error)})) << "told once";
    EXPECT_TRUE(platform.requests.empty());
    SRB_KxHoldDevice release = HoldRecord(0, false);
    EXPECT_EQ(Send(release), SS_COMP);
    EXPECT_EQ(platform.hold_calls, twice) << "nothing held, nothing to give back";
    // Puts the fixture's platform back before the local fake goes out of scope.
    InstallPlatformForTests(&platform_);
  }
}

// Every way a run can end, seen from the layer: the program gives the hold back (after success, after a failed
// command, on a stop between drives), or it ends without doing so and the layer lets go as it is unloaded.
TEST_F(AspiSptiHold, GivesEverythingBackAtEveryEnding) {
  // A 0x8000-byte WRITE BUFFER that the drive answers with CHECK CONDITION and sense key 3, a
  // medium error in SCSI terms. The hold must come back intact whether or not a command failed.
  const auto failing_command = [this] {
    DriveAnswer failure;
    failure.scsi_status = STATUS_CHKCOND;
    failure.sense = testing::FixedSense(0x03, 0x0c, 0x00);
    platform_.next_answer = failure;
    std::vector<std::uint8_t> chunk(0x8000, 0x11);
    SRB_ExecSCSICmd srb = Command(0, kWriteBuffer, SRB_DIR_OUT, chunk);
    EXPECT_EQ(Execute(srb), SS_ERR);
  };
  struct Case {
    const char* name;
    bool fail_a_command;
    bool given_back;  // else the layer is unloaded with the drive held
  };
  const Case cases[] = {
      {"success", false, true},
      {"a failed command", true, true},
      {"the program ends without giving it back", false, false},
      {"the program ends after a failed command", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    InstallPlatformForTests(&platform_);
    AddTwoDrives();
    platform_.hold_calls.clear();
    platform_.closed.clear();
    EXPECT_EQ(Hold(0), SS_COMP);
    EXPECT_EQ(TestUnitReady(0), SS_ERR);
    if (c.fail_a_command) failing_command();
    if (c.given_back) {
      EXPECT_EQ(Let(0), SS_COMP);
      // Both branches end in the reinstall, the same reset that runs when the layer is unloaded.
      // In the cases without Let, this reset alone must undo the hold.
      InstallPlatformForTests(&platform_);
    } else {
      InstallPlatformForTests(&platform_);
    }
    // Whatever the ending, the log shows the full hold, then the full release, then the handle's
    // close, in that order.
    std::vector<std::string> expected = kFullHold;
    expected.insert(expected.end(), kFullRelease.begin(), kFullRelease.end());
    expected.push_back(CdRomPath(0) + " close");
    EXPECT_EQ(platform_.hold_calls, expected) << "given back before the handle is closed";
    EXPECT_EQ(platform_.OpenHandles(), 0u);
  }
}

// A stop or a failure reaches the layer as the hold given back while the drive may still be busy with a command
// on the worker: nothing is given back under a command in progress.
TEST_F(AspiSptiHold, LetsGoOnlyOnceTheCommandInProgressHasEnded) {
  EXPECT_EQ(Hold(0), SS_COMP);
  TakeCalls();
  // The fake keeps the next request inside the driver until Release, so the command is still in
  // progress when the release arrives.
  platform_.Hold();
  SRB_ExecSCSICmd commit = Command(0, kTestUnitReady, 0, nullptr, 0);
  ASSERT_EQ(SendASPI32Command(&commit), SS_PENDING);
  ASSERT_TRUE(platform_.WaitForHeldRequest());
  std::uint8_t let_status = 0xff;
  // Let runs on its own thread because it is expected to block until the command has ended.
  std::thread letting_go([&] { let_status = Let(0); });
  // Gives a release that did not wait enough time to log its calls, so the check below would see
  // them.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_TRUE(platform_.hold_calls.empty()) << "still held while the drive works";
  platform_.Release();
  WaitForCompletion(commit);
  letting_go.join();
  // Waits for the layer's worker threads, so the log is complete before it is read.
  platform_.JoinWorkers();
  EXPECT_EQ(let_status, SS_COMP);
  EXPECT_EQ(TakeCalls(), kFullRelease);
}

TEST_F(AspiSptiHold, AHeldDriveThatWentAwayTakesNoCommandUntilLetGo) {
  EXPECT_EQ(Hold(0), SS_COMP);
  TakeCalls();
  platform_.devices[CdRomPath(0)].removed = true;
  // The failed command finds the drive gone and closes its handle. The volume lock and exclusive
  // access end with that handle, so only a close is logged.
  EXPECT_EQ(TestUnitReady(0), SS_ERR);
  EXPECT_EQ(platform_.OpenHandles(), 0u) << "the dead handle is closed; with it went the hold";
  EXPECT_EQ(TakeCalls(), Calls({"close"}));

  platform_.devices[CdRomPath(0)].removed = false;
  const std::size_t sent = platform_.requests.size();
  // The device is back but the lost hold was never given back. The layer answers with a selection
  // time-out instead of reopening the drive.
  SRB_ExecSCSICmd srb = Command(0, kTestUnitReady, 0, nullptr, 0);
  EXPECT_EQ(Execute(srb), SS_ERR);
  EXPECT_EQ(srb.SRB_HaStat, HASTAT_SEL_TO);
  EXPECT_EQ(platform_.requests.size(), sent) << "back again, it would be shared: nothing is sent";

  // Letting go of a hold that was already lost still succeeds. After it, the next command opens
  // the drive again.
  EXPECT_EQ(Let(0), SS_COMP);
  EXPECT_TRUE(TakeCalls().empty()) << "the hold went with the handle";
  EXPECT_EQ(TestUnitReady(0), SS_ERR);
  EXPECT_EQ(platform_.requests.size(), sent + 1) << "let go, the drive is opened afresh";
  // Marked mounted again so that the new hold runs the full sequence, dismount included.
  platform_.devices[CdRomPath(0)].mounted = true;
  EXPECT_EQ(Hold(0), SS_COMP) << "and can be held again";
  EXPECT_EQ(TakeCalls(), kFullHold);
}

// ---- the limits of an execute request ----

TEST_F(AspiSpti, RefusesTransfersLongerThanACommandCanSayBeforeAnyAllocation) {
  AddTwoDrives();
  std::vector<std::uint8_t> small(16, kCanaryByte);
  // 65536 is one past the largest transfer the program uses, 65535, and the other lengths reach
  // the 32-bit maximum. Each length is tried in both directions.
  for (std::uint32_t length : {65536u, 0x100000u, 0xfffff000u, 0xffffffffu}) {
    for (std::uint8_t direction : {SRB_DIR_IN, SRB_DIR_OUT}) {
      SCOPED_TRACE(::testing::Message() << length << (direction == SRB_DIR_IN ? " in" : " out"));
      // The length is a lie about a small buffer: nothing may touch it.
      SRB_ExecSCSICmd srb = Command(0, kWriteBuffer, direction, small.data(), 16);
      srb.SRB_BufLen = length;
      EXPECT_EQ(Send(srb), SS_ERR) << "refused at once, not left pending";
    }
  }
  platform_.JoinWorkers();
  EXPECT_TRUE(platform_.requests.empty());
  // The canary bytes being intact shows that the layer wrote nothing into the 16 real bytes.
  EXPECT_EQ(small, std::vector<std::uint8_t>(16, kCanaryByte));
}

TEST_F(AspiSpti, ADataOutCommandTheDriveTookInPartFails) {
  AddTwoDrives();
  struct Case {
    const char* name;
    std::uint8_t flags;
    std::optional<std::uint32_t> taken;
    std::size_t answered;  // data-in bytes
    std::uint8_t status;
    std::uint8_t adapter_status;
  };
  // data_out_taken is how much of the 0x8000-byte chunk the fake drive accepts. Any shortfall
  // fails with HASTAT_DO_DU even though the target said GOOD, down to one byte short (0x7fff of
  // 0x8000). A 36-byte answer to a data-in command is a normal short read.
  const Case cases[] = {
      {"every byte taken", SRB_DIR_OUT, std::nullopt, 0, SS_COMP, HASTAT_OK},
      {"one byte left", SRB_DIR_OUT, 0x7fff, 0, SS_ERR, HASTAT_DO_DU},
      {"half a chunk left", SRB_DIR_OUT, 0x4000, 0, SS_ERR, HASTAT_DO_DU},
      {"nothing taken", SRB_DIR_OUT, 0, 0, SS_ERR, HASTAT_DO_DU},
      {"a short answer to a data-in command is no fault", SRB_DIR_IN, std::nullopt, 36, SS_COMP, HASTAT_OK},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DriveAnswer answer;
    answer.data_out_taken = c.taken;
    answer.data_in.assign(c.answered, 0x42);
    platform_.next_answer = answer;
    std::vector<std::uint8_t> chunk(0x8000, 0x11);
    SRB_ExecSCSICmd srb = Command(0, kWriteBuffer, c.flags, chunk);
    EXPECT_EQ(Execute(srb), c.status);
    EXPECT_EQ(srb.SRB_HaStat, c.adapter_status);
    EXPECT_EQ(srb.SRB_TargStat, STATUS_GOOD) << "the drive itself said GOOD";
  }
}

TEST_F(AspiSpti, NothingThrownInsideTheLayerLeavesIt) {
  AddTwoDrives();
  EXPECT_EQ(TestUnitReady(0), SS_ERR);  // found and opened while the driver still answers
  // From here on, every Control call on the fake throws.
  platform_.control_throws = true;
  int event_object = 0;
  std::vector<std::uint8_t> buffer(36);
  SRB_ExecSCSICmd srb = Command(0, kInquiry, SRB_DIR_IN | SRB_EVENT_NOTIFY, buffer);
  srb.SRB_PostProc = &event_object;
  EXPECT_EQ(Execute(srb), SS_ERR) << "the request fails, the program goes on";
  EXPECT_EQ(platform_.signalled, std::vector<void*>{&event_object}) << "and whoever waits is told";

  SRB_KxHoldDevice hold = HoldRecord(0, true);
  // The hold request also fails instead of letting the exception escape. SS_ERR shows both in the
  // return value and in the status stored in the record.
  EXPECT_EQ(SendASPI32Command(&hold), SS_ERR);
  EXPECT_EQ(LoadSrbStatus(hold.SRB_Status), SS_ERR);

  // Discovery itself throwing: the layer reports itself unusable, with no adapters.
  FakeSptiPlatform broken;
  broken.devices[CdRomPath(0)] = FakeDevice{};
  broken.control_throws = true;
  InstallPlatformForTests(&broken);
  // SS_ERR in the second byte and an adapter count of 0 in the low byte.
  EXPECT_EQ(GetASPI32SupportInfo(), std::uint32_t{SS_ERR} << 8);
  InstallPlatformForTests(&platform_);
}

}  // namespace
}  // namespace kalibrex::aspi_spti
