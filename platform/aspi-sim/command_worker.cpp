/*
 * Runs posted jobs in order on one lazily started thread; mutex_ guards the queue and stopping_,
 * and wake_ wakes both Run and a job's Sleep.
 */
#include "platform/aspi-sim/command_worker.h"

#include <chrono>

namespace kalibrex::aspi_sim {

void CommandWorker::Post(std::function<void()> job) {
  {
    std::lock_guard lock(mutex_);
    // Started under the lock, so two Posts racing each other cannot both create the thread.
    if (!thread_.joinable()) thread_ = std::thread(&CommandWorker::Run, this);
    jobs_.push_back(std::move(job));
  }
  wake_.notify_all();
}

bool CommandWorker::Sleep(double seconds) {
  std::unique_lock lock(mutex_);
  return !wake_.wait_for(lock, std::chrono::duration<double>(seconds), [this] { return stopping_; });
}

void CommandWorker::Stop() {
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lock(mutex_);
    if (!thread_.joinable()) return;
    stopping_ = true;
    dropped.swap(jobs_);
  }
  wake_.notify_all();
  thread_.join();
  std::lock_guard lock(mutex_);
  // Cleared after the join, so that a later Post can start a fresh thread.
  stopping_ = false;
}

void CommandWorker::Run() {
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
      if (stopping_) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    job();
  }
}

}  // namespace kalibrex::aspi_sim
