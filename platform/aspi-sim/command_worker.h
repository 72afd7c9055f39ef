// The layer's own thread. Execute requests are posted to it and run one after another in the order posted,
// so that they complete after SendASPI32Command has returned, as on a real host adapter, whichever thread
// sent them.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace kalibrex::aspi_sim {

class CommandWorker {
 public:
  CommandWorker() = default;
  CommandWorker(const CommandWorker&) = delete;
  CommandWorker& operator=(const CommandWorker&) = delete;
  ~CommandWorker() { Stop(); }

  // Starts the thread on first use (or after Stop). Throws std::system_error when it cannot be created.
  void Post(std::function<void()> job);

  // For a job: waits `seconds` on the worker. False when Stop() cut the wait short; the job should then
  // return without completing its request.
  bool Sleep(double seconds);

  // Drops the jobs not yet started, cuts short a job's Sleep and joins the thread. Their requests stay
  // pending: nobody is left to poll them at exit or at a test's reset. Never call it from a job.
  void Stop();

 private:
  void Run();

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> jobs_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace kalibrex::aspi_sim
