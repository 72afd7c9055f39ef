// kalibrex-drive-tcmu: a simulated drive of a scenario, served to the Linux kernel's SCSI target through the
// userspace backstore (target_core_user), so that the kernel's own SCSI stack, and every program on it, sees the
// drive as /dev/sgN. The drive model and the scenario files are the ASPI simulated layer's.
//
//   kalibrex-drive-tcmu --uio /dev/uioN [--scenario FILE] [--adapter A] [--target T] [--lun L]
//                       [--transcript FILE] [--ready FILE] [--times FILE]
//
// --times writes, when the handler stops, one line per command: the monotonic clock in microseconds when the
// command was taken from the ring and when its answer was ready, then the CDB's first two bytes in hex. The rig's
// benchmark reads the time between commands from it.
// Without --scenario the built-in demo scenario is served. SIGTERM or SIGINT stop it; the flash image is then
// written if the scenario names a file for it and bytes were downloaded since the last commit.
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/drive-tcmu/drive_server.h"
#include "platform/drive-tcmu/tcmu_ring.h"
#include "platform/sim-drive/scenario.h"

namespace {

using namespace kalibrex;

volatile sig_atomic_t stop_requested = 0;

void RequestStop(int) { stop_requested = 1; }

struct Options {
  std::string uio;
  std::string scenario;
  std::string transcript;
  std::string ready;
  std::string times;
  drive_tcmu::DriveAddress address;
};

std::optional<Options> ParseOptions(int argc, char** argv) {
  Options options;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string key = argv[i];
    const std::string value = argv[i + 1];
    if (key == "--uio") {
      options.uio = value;
    } else if (key == "--scenario") {
      options.scenario = value;
    } else if (key == "--transcript") {
      options.transcript = value;
    } else if (key == "--ready") {
      options.ready = value;
    } else if (key == "--times") {
      options.times = value;
    } else if (key == "--adapter" || key == "--target" || key == "--lun") {
      const unsigned long number = std::strtoul(value.c_str(), nullptr, 0);
      if (number > 255) return std::nullopt;
      auto& field = key == "--adapter"  ? options.address.ha
                    : key == "--target" ? options.address.target
                                        : options.address.lun;
      field = static_cast<std::uint8_t>(number);
    } else {
      return std::nullopt;
    }
  }
  if (argc % 2 == 0 || options.uio.empty()) return std::nullopt;
  return options;
}

const sim_drive::DeviceSpec* FindDevice(const sim_drive::Scenario& scenario, drive_tcmu::DriveAddress address) {
  if (address.ha >= scenario.adapters.size()) return nullptr;
  for (const auto& device : scenario.adapters[address.ha].devices) {
    if (device.target == address.target && device.lun == address.lun) return &device;
  }
  return nullptr;
}

// Waits in short steps so that a stop request cuts a long delay short.
bool SleepUnlessStopped(double seconds) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (!stop_requested && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return !stop_requested;
}

struct CommandTimes {
  std::uint64_t taken_us;
  std::uint64_t answered_us;
  std::uint8_t opcode;
  std::uint8_t byte1;
};

std::uint64_t NowUs() {
  using namespace std::chrono;
  return static_cast<std::uint64_t>(duration_cast<microseconds>(steady_clock::now().time_since_epoch()).count());
}

bool WriteTimes(const std::string& path, const std::vector<CommandTimes>& times) {
  std::FILE* file = std::fopen(path.c_str(), "w");
  if (file == nullptr) return false;
  for (const CommandTimes& t : times) {
    std::fprintf(file, "%llu %llu %02x %02x\n", static_cast<unsigned long long>(t.taken_us),
                 static_cast<unsigned long long>(t.answered_us), t.opcode, t.byte1);
  }
  return std::fclose(file) == 0;
}

int Fail(const std::string& message) {
  std::fprintf(stderr, "kalibrex-drive-tcmu: %s\n", message.c_str());
  return 1;
}

int Serve(const Options& options) {
  sim_drive::Scenario scenario;
  try {
    scenario = options.scenario.empty() ? sim_drive::ParseScenario(sim_drive::DemoScenarioJson(), {})
                                        : sim_drive::LoadScenarioFile(options.scenario);
  } catch (const sim_drive::ScenarioError& e) {
    return Fail("scenario " + options.scenario + ": " + e.what());
  }
  const sim_drive::DeviceSpec* device = FindDevice(scenario, options.address);
  if (device == nullptr) return Fail("the scenario has no device at that adapter, target and lun");

  sim_drive::SimDrive drive(device->drive);
  sim_drive::Transcript transcript;
  if (!transcript.Open(options.transcript)) return Fail("cannot open the transcript " + options.transcript);
  drive_tcmu::TcmuRing ring;
  std::string error;
  if (!ring.Open(options.uio, error)) return Fail(error);
  drive_tcmu::DriveServer server(drive, transcript, options.address, SleepUnlessStopped);

  if (!options.ready.empty() && !std::ofstream(options.ready)) return Fail("cannot write " + options.ready);
  // The device signals only what arrives after it was opened: look at the ring once before waiting.
  int result = 0;
  // Kept in memory while serving, so that taking the times costs the commands nothing more than two clock reads.
  std::vector<CommandTimes> times;
  if (!options.times.empty()) times.reserve(4096);
  const auto serve = [&](const drive_tcmu::RingCommand& command) {
    if (options.times.empty()) return server.Serve(command, ring.Area());
    const std::uint64_t taken = NowUs();
    const drive_tcmu::RingAnswer answer = server.Serve(command, ring.Area());
    times.push_back({taken, NowUs(), command.cdb[0], command.cdb[1]});
    return answer;
  };
  while (!stop_requested) {
    if (!ring.Drain(serve)) {
      result = Fail("the command ring holds an entry it cannot read");
      break;
    }
    if (!stop_requested && !ring.Wait() && errno != EINTR) {
      result = Fail(std::string("waiting for commands: ") + std::strerror(errno));
      break;
    }
  }
  drive.SaveFlashIfChanged();
  if (!options.times.empty() && !WriteTimes(options.times, times)) result = Fail("cannot write " + options.times);
  return result;
}

}  // namespace

int main(int argc, char** argv) {
  const auto options = ParseOptions(argc, argv);
  if (!options) {
    std::fprintf(stderr,
                 "usage: kalibrex-drive-tcmu --uio /dev/uioN [--scenario FILE] [--adapter A] [--target T] [--lun L] "
                 "[--transcript FILE] [--ready FILE] [--times FILE]\n");
    return 2;
  }
  struct sigaction action {};
  action.sa_handler = RequestStop;  // no SA_RESTART: a signal ends the wait for commands
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGINT, &action, nullptr);
  try {
    return Serve(*options);
  } catch (const std::exception& e) {
    return Fail(e.what());
  }
}
