// Keeping the computer awake while a drive's flash is being written: a machine that sleeps or shuts down in the
// middle of a download or a commit can leave the drive without working firmware.
//
// PORTING: a platform provides HoldSleepInhibitor. Where the platform has no such service, or it does not
// answer, it returns an empty holder and says nothing: the update goes on regardless.
#pragma once

#include <functional>
#include <string>

namespace kalibrex::os {

// A held inhibitor; it is released when the holder goes out of scope, or earlier by Release.
class SleepInhibitor {
 public:
  SleepInhibitor() = default;
  explicit SleepInhibitor(std::function<void()> release) : release_(std::move(release)) {}
  ~SleepInhibitor() { Release(); }
  SleepInhibitor(SleepInhibitor&& other) noexcept : release_(std::move(other.release_)) { other.release_ = nullptr; }
  SleepInhibitor& operator=(SleepInhibitor&& other) noexcept {
    if (this != &other) {
      Release();
      release_ = std::move(other.release_);
      other.release_ = nullptr;
    }
    return *this;
  }
  SleepInhibitor(const SleepInhibitor&) = delete;
  SleepInhibitor& operator=(const SleepInhibitor&) = delete;

  bool Held() const { return static_cast<bool>(release_); }
  void Release() {
    if (!release_) return;
    auto release = std::move(release_);
    release_ = nullptr;
    release();
  }

 private:
  std::function<void()> release_;
};

// Asks the system not to sleep, shut down or go idle until the holder is released. `who` names the program to
// the person who lists what holds the computer awake, `why` says what it is doing.
SleepInhibitor HoldSleepInhibitor(const std::string& who, const std::string& why);

using SleepInhibitorSource = std::function<SleepInhibitor(const std::string& who, const std::string& why)>;
// Tests: take inhibitors from `source` instead of the system; an empty source brings the system back.
void SetSleepInhibitorSourceForTests(SleepInhibitorSource source);

}  // namespace kalibrex::os
