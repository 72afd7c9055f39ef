// Where the POSIX back-end of platform/os puts the single-instance lock: only in a directory of this account that
// nobody else may write to, never where another account could plant or pre-empt it, and nowhere when there is
// no such place.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "platform/os/os.h"
#include "platform/os/os_posix_testing.h"

namespace kalibrex::os {
namespace {

namespace fs = std::filesystem;

// saved_ is filled and restored by index over this array, so both loops see the names in the same
// order.
const char* const kLockVariables[] = {"XDG_RUNTIME_DIR", "HOME"};
constexpr const char* kTitle = "ZEB Kalibrex";

// Sets the variables the lock's place depends on for one test and puts everything back afterwards.
class LockEnvironment {
 public:
  // Saves the current values before changing any, so the destructor can restore variables that
  // were unset. Releasing the title first keeps a claim from an earlier case from deciding this
  // one.
  LockEnvironment(const std::optional<std::string>& runtime, const std::optional<std::string>& home,
                  const std::string& accountHome) {
    for (const char* name : kLockVariables) {
      const char* value = std::getenv(name);
      saved_.push_back(value ? std::optional<std::string>(value) : std::nullopt);
    }
    Set("XDG_RUNTIME_DIR", runtime);
    Set("HOME", home);
    // The lambda copies accountHome, so the lookup does not depend on the caller's string staying
    // alive.
    SetAccountHomeLookupForTests([accountHome] { return accountHome; });
    ReleaseTitleForTests();
  }
  // Releases the title before restoring the variables, then removes the account-home override.
  ~LockEnvironment() {
    ReleaseTitleForTests();
    for (std::size_t i = 0; i < saved_.size(); ++i) Set(kLockVariables[i], saved_[i]);
    SetAccountHomeLookupForTests(nullptr);
  }

 private:
  // A nullopt unsets the variable instead of setting it empty, which the cases keep apart from a
  // present value.
  static void Set(const char* name, const std::optional<std::string>& value) {
    if (value) {
      setenv(name, value->c_str(), 1);
    } else {
      unsetenv(name);
    }
  }
  std::vector<std::optional<std::string>> saved_;
};

std::string HostName() {
  // The buffer is zero-filled and given one byte less than its size, so the result stays
  // terminated even when the name is cut short.
  char name[256] = {};
  gethostname(name, sizeof name - 1);
  return name;
}

TEST(SingleInstanceLock, LivesOnlyWhereNoOtherAccountCanWrite) {
  // The process id keeps concurrent runs apart; any leftover from an earlier run with the same id
  // is removed first.
  const fs::path root = fs::temp_directory_path() / ("kx-lock-" + std::to_string(getpid()));
  fs::remove_all(root);
  // Creates a directory with an exact mode; chown is tried only for another owner, which needs
  // root.
  auto dir = [&root](const std::string& name, mode_t mode, uid_t owner = geteuid()) {
    const fs::path path = root / name;
    fs::create_directories(path);
    chmod(path.c_str(), mode);
    if (owner != geteuid() && chown(path.c_str(), owner, owner) != 0) ADD_FAILURE() << "chown " << path;
    return path.string();
  };
  dir("", 0700);
  const std::string runtime = dir("runtime", 0700);
  const std::string sharedRuntime = dir("shared-runtime", 0777);
  const std::string home = dir("home", 0755);
  const std::string sharedHome = dir("shared-home", 0777);
  const std::string accountHome = dir("account-home", 0700);
  // Expected path under a home: the expected names show the title's blank as an underscore,
  // followed by the host name.
  const std::string inHome = "/.cache/kalibrex/kalibrex-ZEB_Kalibrex@" + HostName() + ".lock";

  struct Case {
    const char* name;
    std::optional<std::string> runtime;
    std::optional<std::string> home;
    std::string accountHome;
    std::string lockFile;  // "" : no place for the lock
  };
  // Each case sets the runtime directory, HOME and the account's home lookup. It also gives the
  // lock path the code must pick, or "" when no directory qualifies.
  std::vector<Case> cases = {
      {"the runtime directory", runtime, home, accountHome, runtime + "/kalibrex-ZEB_Kalibrex.lock"},
      {"a runtime directory others may write to", sharedRuntime, home, accountHome, home + inHome},
      {"a relative runtime directory", std::string("runtime"), home, accountHome, home + inHome},
      {"no runtime directory", std::nullopt, home, accountHome, home + inHome},
      {"a home others may write to", std::nullopt, sharedHome, accountHome, accountHome + inHome},
      {"no home in the environment", std::nullopt, std::nullopt, accountHome, accountHome + inHome},
      {"no private place at all", sharedRuntime, sharedHome, "", ""},
      {"the account's home shared too", std::nullopt, std::nullopt, sharedHome, ""},
  };
  // Only root can hand a directory to uid 65534; without root the case is not added and the test
  // is marked failed.
  if (geteuid() == 0) {
    const std::string othersHome = dir("others-home", 0700, 65534);
    cases.push_back({"a home of another account", std::nullopt, othersHome, accountHome, accountHome + inHome});
  } else {
    ADD_FAILURE() << "the case of a home owned by another account needs root";
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Built per case, so the variables come back before the next case even when an expectation
    // fails.
    LockEnvironment environment(c.runtime, c.home, c.accountHome);
    const InstanceCheck check = CheckSingleInstance(kTitle);
    if (c.lockFile.empty()) {
      EXPECT_EQ(InstanceCheck::NoLockPlace, check);
      // With no place for the lock, claiming the title fails as well.
      EXPECT_FALSE(ClaimTitle(kTitle));
      continue;
    }
    EXPECT_EQ(InstanceCheck::ThisCopyRuns, check);
    EXPECT_TRUE(ClaimTitle(kTitle));
    EXPECT_TRUE(fs::is_regular_file(c.lockFile)) << c.lockFile;
    // Removed so each case's file check can only see a file made by that case.
    fs::remove(c.lockFile);
  }
  // Nothing was made in a directory another account owns or may write to.
  EXPECT_FALSE(fs::exists(sharedHome + "/.cache"));
  EXPECT_FALSE(fs::exists(sharedRuntime + "/kalibrex-ZEB_Kalibrex.lock"));
  fs::remove_all(root);
}

}  // namespace
}  // namespace kalibrex::os
