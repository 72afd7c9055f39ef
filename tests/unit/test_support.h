// Shared fixtures for the unit tests: a synchronous fake ASPI layer, a fake clock, a counting back-end, and a
// reset of every process-wide unit.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/os/os.h"
#include "platform/toolkit/backend.h"

namespace kalibrex::testing {

// One execute request as the fake layer saw it.
struct SeenCommand {
  std::uint8_t ha = 0;
  std::uint8_t target = 0;
  std::uint8_t lun = 0;
  std::vector<std::uint8_t> cdb;  // 12 bytes
  std::uint8_t flags = 0;
  std::uint32_t bufLen = 0;
  std::vector<std::uint8_t> dataOut;
};

// What the fake drive answers to one execute request.
struct Answer {
  bool ok = true;
  std::vector<std::uint8_t> dataIn = {};  // copied to the buffer (at most SRB_BufLen bytes)
  std::vector<std::uint8_t> sense = {};   // copied to SenseArea
};

struct FakeLayer {
  std::uint32_t supportInfo = 0x0101;  // status SS_COMP, one adapter
  // Per adapter: answers the inquiry, HA_Unique byte 3.
  std::vector<std::pair<bool, std::uint8_t>> adapters = {{true, 8}};
  // Device type for (ha, target, lun); -1 = no device.
  std::function<int(int, int, int)> deviceType = [](int, int target, int lun) {
    return (target == 1 && lun == 0) ? 5 : -1;
  };
  std::function<Answer(const SeenCommand&)> onExecute = [](const SeenCommand&) { return Answer{}; };
  bool timeoutRequestsSucceed = true;
  // SC_KX_HOLD_DEVICE for a target: the status to answer, and the reason to give (160 bytes at most). Unset: the
  // layer does not know the request (SS_INVALID_CMD), as a layer of someone else's.
  std::function<std::uint8_t(int target, bool hold, std::string& reason)> onHold;

  std::vector<SeenCommand> commands;
  std::vector<std::uint32_t> timeoutHalfSeconds;  // every SC_GETSET_TIMEOUTS, in order
  // "ha", "dev", "timeout", "exec", "hold <target>", "release <target>" in call order
  std::vector<std::string> requests;

  // Installs this layer's entry points for the enumeration and command code.
  void Install();
};

FakeLayer& Layer();

class FakeClock : public os::Clock {
 public:
  std::uint64_t NowMs() override { return now; }
  void SleepMs(std::uint32_t ms) override {
    sleeps.push_back(ms);
    if (events) events->push_back("sleep " + std::to_string(ms));
    now += ms;
  }
  std::uint64_t now = 0;
  std::vector<std::uint32_t> sleeps;
  std::vector<std::string>* events = nullptr;
};

// Headless behaviour plus counters, and a log of what happened in order ("sleep 1000", "messages", ...).
class RecordingBackend : public toolkit::Backend {
 public:
  explicit RecordingBackend(std::vector<std::string>* events) : events_(events) {}
  const char* Name() const override { return "recording"; }
  void Initialize() override {}
  void SetTitle(const std::string&) override {}
  void FormRealized(toolkit::Form&) override {}
  void PropertyChanged(toolkit::Control&, toolkit::Property) override {}
  void TimerChanged(toolkit::Timer&) override {}
  void RunMessageLoop(toolkit::Form*, bool) override {}
  void ProcessMessages() override { events_->push_back("messages"); }
  void ShowMessage(const std::string& text, const std::string& caption, toolkit::MessageIcon) override {
    events_->push_back("box " + caption + ": " + text);
  }
  void ShowException(const std::string& text) override { events_->push_back("exception " + text); }
  void TerminateRequested() override {}

 private:
  std::vector<std::string>* events_;
};

// A drive that answers like the demo drive: INQUIRY "ZEB     DVD-RW KX-20    D104", family letter 'D', variant
// '1', accepts the vendor commands, identity 12 ED 34 CB 56 A9 in page 7, every other command succeeds.
Answer DemoDriveAnswer(const SeenCommand& command);

// A package whose values pass the start-up check: family 1 model, raw image, identity at 0x190000 + 0x3FA.
std::vector<std::uint8_t> ValidStamp(const std::string& model = "LVA-101", const std::string& version = "D205");
// Writes a 32- or 16-bit big-endian value into a stamp's configuration record at record byte `at`.
void PutConfig16(std::vector<std::uint8_t>& stamp, std::size_t at, std::uint16_t value);
void PutConfig32(std::vector<std::uint8_t>& stamp, std::size_t at, std::uint32_t value);

// Every process-wide unit back to its start values; a recording back-end and a fake clock in place.
void ResetEverything(std::vector<std::string>* events, FakeClock* clock);

std::string Hex(const std::vector<std::uint8_t>& bytes);

}  // namespace kalibrex::testing
