// The clock behind sleeps, timers and log stamps: standard library only, the same on every platform.
#include <chrono>
#include <thread>

#include "platform/os/os.h"

namespace kalibrex::os {

namespace {

class RealClock : public Clock {
 public:
  std::uint64_t NowMs() override {
    using namespace std::chrono;
    return static_cast<std::uint64_t>(duration_cast<milliseconds>(steady_clock::now() - start_).count());
  }
  void SleepMs(std::uint32_t ms) override { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

 private:
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

RealClock g_realClock;
Clock* g_clock = &g_realClock;

}  // namespace

Clock& GetClock() { return *g_clock; }
void SetClockForTests(Clock* clock) { g_clock = clock ? clock : &g_realClock; }

}  // namespace kalibrex::os
