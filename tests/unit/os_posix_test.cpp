// The POSIX back-end of platform/os where others can plant things: the directory that stands for c:\ when the
// environment names none (as in a set-user-id process), and the opening of files that must be regular files.
#include <fcntl.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "platform/os/os.h"
#include "platform/os/os_posix_testing.h"

namespace kalibrex::os {
namespace {

namespace fs = std::filesystem;

// The destructor restores the variables by index, so this array and saved_ must keep the same
// order.
const char* const kDriveCVariables[] = {"KALIBREX_DRIVE_C", "XDG_DATA_HOME", "HOME"};

// Clears the variables that name c:\ for one test and puts them back afterwards.
class ClearedDriveCEnvironment {
 public:
  // One saved entry is kept per name, whether or not the variable was set.
  ClearedDriveCEnvironment() {
    for (const char* name : kDriveCVariables) {
      const char* value = std::getenv(name);
      // std::optional tells an unset variable apart from one set to an empty string, so either can
      // be restored exactly.
      saved_.push_back(value ? std::optional<std::string>(value) : std::nullopt);
      unsetenv(name);
    }
  }
  ~ClearedDriveCEnvironment() {
    for (std::size_t i = 0; i < saved_.size(); ++i) {
      if (saved_[i]) {
        setenv(kDriveCVariables[i], saved_[i]->c_str(), 1);
      } else {
        unsetenv(kDriveCVariables[i]);
      }
    }
    // It also drops any home lookup a test installed, so later tests go back to the real password
    // database.
    SetAccountHomeLookupForTests(nullptr);
  }

 private:
  std::vector<std::optional<std::string>> saved_;
};

// Makes a fresh, uniquely named directory and removes it with everything in it when it goes out of
// scope.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "kx-os-XXXXXX").string();
    // mkdtemp rewrites the XXXXXX in place, which is why the pattern is a writable string and not
    // a literal.
    path_ = mkdtemp(pattern.data());
  }
  ~TempDir() {
    std::error_code ec;
    // The error_code overload keeps the destructor from throwing.
    fs::remove_all(path_, ec);
  }
  // Joins a name under the directory and returns it as a string for the C calls.
  std::string operator/(const std::string& name) const { return (path_ / name).string(); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

std::string MakeDirectory(const std::string& path, mode_t mode) {
  // mkdir's mode is cut by the umask, while chmod sets the bits exactly, so modes such as 0777 or
  // the sticky 01777 come out as asked.
  mkdir(path.c_str(), 0700);
  chmod(path.c_str(), mode);  // past the umask
  return path;
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The temporary stream is flushed and closed at the end of the statement.
void WriteAll(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// Each variable alone, with the other two cleared, chooses the base directory. A trailing slash in
// the value is not doubled, and XDG_DATA_HOME and HOME gain their own subdirectories before
// drive_c. Backslashes in the Windows path become slashes.
TEST(DriveCWithoutEnvironment, VariablesStillChooseTheDirectory) {
  ClearedDriveCEnvironment cleared;
  struct Case {
    const char* variable;
    const char* value;
    const char* mapped;
  };
  const Case cases[] = {
      {"KALIBREX_DRIVE_C", "/srv/drive_c/", "/srv/drive_c/kv/bin/logs"},
      {"XDG_DATA_HOME", "/data", "/data/kalibrex/drive_c/kv/bin/logs"},
      {"HOME", "/home/someone", "/home/someone/.local/share/kalibrex/drive_c/kv/bin/logs"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.variable);
    setenv(c.variable, c.value, 1);
    EXPECT_EQ(c.mapped, MapWindowsPath("c:\\kv\\bin\\logs"));
    // The variable is unset again so only one is set in each case.
    unsetenv(c.variable);
  }
}

// With no variables set, the mapper uses the home the lookup reports only when it is an absolute
// path to an existing directory that neither group nor others can write and that the account owns.
// Every other case maps to an empty string.
TEST(DriveCWithoutEnvironment, FallsBackToTheAccountsOwnHomeNeverToAShared) {
  ClearedDriveCEnvironment cleared;
  TempDir dir;
  const std::string own = MakeDirectory(dir / "own", 0700);
  const std::string readable = MakeDirectory(dir / "readable", 0755);
  const std::string shared = MakeDirectory(dir / "shared", 0777);
  const std::string groupWritable = MakeDirectory(dir / "group", 0770);
  const std::string sticky = MakeDirectory(dir / "sticky", 01777);
  const std::string theirs = MakeDirectory(dir / "theirs", 0755);
  // Only root can hand a directory to another account; for anybody else "/" is one.
  const std::string otherAccount = geteuid() == 0 ? theirs : "/";
  // Only under root can the directory be given to uid 4242, making it someone else's.
  if (geteuid() == 0) {
    ASSERT_EQ(0, chown(theirs.c_str(), 4242, 4242));
  }
  WriteAll(dir / "file", "x");

  struct Case {
    const char* name;
    std::string home;  // what the password database says
    bool used;
  };
  const Case cases[] = {
      {"the account's own directory", own, true},
      {"readable by others, written by nobody else", readable, true},
      {"no entry in the database", "", false},
      {"writable by everyone", shared, false},
      {"writable by the group", groupWritable, false},
      {"sticky and writable by everyone, like /tmp", sticky, false},
      {"another account's directory", otherAccount, false},
      {"a relative path", "home", false},
      {"a path that does not exist", dir / "missing", false},
      {"a file", dir / "file", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The lookup is replaced for each case, and the cleared environment's destructor resets it
    // after the test.
    SetAccountHomeLookupForTests([&c] { return c.home; });
    const std::string mapped = MapWindowsPath("c:\\kv\\bin\\logs");
    if (c.used) {
      EXPECT_EQ(c.home + "/.local/share/kalibrex/drive_c/kv/bin/logs", mapped);
    } else {
      // No directory at all: nothing to find and nothing to make, so start-up takes its quiet return.
      EXPECT_EQ("", mapped);
      // With an empty mapping, both the check and the creation must fail rather than act on a
      // relative path.
      EXPECT_FALSE(DirectoryExists("c:\\kv\\bin\\logs"));
      EXPECT_FALSE(ForceDirectories("c:\\kv\\bin\\logs"));
    }
  }
  // An empty mapping must not have been joined with the rest of the path to make directories at
  // the root.
  EXPECT_FALSE(fs::exists("/kv/bin/logs"));
}

// Uses the real password database: the mapping is either empty or under the account's own home.
TEST(DriveCWithoutEnvironment, TheRealPasswordDatabaseNeverLeadsUnderTmp) {
  ClearedDriveCEnvironment cleared;
  const std::string mapped = MapWindowsPath("c:\\kv\\bin\\logs");
  // rfind with position 0 returns 0 exactly when the mapping starts with "/tmp", so anything else
  // passes.
  EXPECT_NE(0u, mapped.rfind("/tmp", 0)) << mapped;
  const passwd* account = getpwuid(geteuid());
  ASSERT_NE(nullptr, account);
  if (!mapped.empty()) {
    EXPECT_EQ(std::string(account->pw_dir) + "/.local/share/kalibrex/drive_c/kv/bin/logs", mapped);
  }
}

// ---- files that must be regular ----

// Leaves a Unix socket's name in the file system at `path`.
void BindSocket(const std::string& path) {
  // bind leaves the socket's name in the directory; closing the descriptor does not remove it.
  const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // sun_path must also hold the terminating zero, which the value-initialised address already
  // supplies.
  ASSERT_LT(path.size(), sizeof address.sun_path);
  path.copy(address.sun_path, path.size());
  EXPECT_EQ(0, bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address));
  close(fd);
}

// A way to put something that is not a regular file at a path, together with the refusal text
// expected for it.
struct Planted {
  const char* name;
  std::function<void(const TempDir&, const std::string&)> plant;
  const char* refusal;
};

// The links point at "victim" or at a name that must never appear, so following one would show up
// as changed contents or a new file.
const Planted kPlanted[] = {
    {"a link to a file", [](const TempDir& d, const std::string& p) { symlink((d / "victim").c_str(), p.c_str()); },
     "a symbolic link"},
    {"a dangling link",
     [](const TempDir& d, const std::string& p) { symlink((d / "made-through-link").c_str(), p.c_str()); },
     "a symbolic link"},
    {"a FIFO", [](const TempDir&, const std::string& p) { mkfifo(p.c_str(), 0600); }, "a FIFO"},
    {"a link to a FIFO",
     [](const TempDir& d, const std::string& p) {
       mkfifo((d / "fifo").c_str(), 0600);
       symlink((d / "fifo").c_str(), p.c_str());
     },
     "a symbolic link"},
    {"a directory", [](const TempDir&, const std::string& p) { mkdir(p.c_str(), 0700); }, "a directory"},
    {"a socket", [](const TempDir&, const std::string& p) { BindSocket(p); }, "a socket"},
};

TEST(OpenRegularFile, RefusesWhatIsNotARegularFileInEveryModeWithoutTouchingIt) {
  for (const Planted& planted : kPlanted) {
    // Each planted object is tried with reading modes and with writing modes that would truncate
    // or create.
    for (const char* mode : {"r", "r+", "rt+wt", "w", "w+", "wt"}) {
      SCOPED_TRACE(std::string(planted.name) + ", mode " + mode);
      TempDir dir;
      WriteAll(dir / "victim", "precious");
      const std::string path = dir / "exit.txt";
      planted.plant(dir, path);
      // On refusal, stream is null and refusal names the kind of object found.
      const RegularFile file = OpenRegularFile(path, mode);
      EXPECT_EQ(nullptr, file.stream);
      // Closed only when a failure left a stream open, so the loop does not leak descriptors.
      if (file.stream) std::fclose(file.stream);
      EXPECT_EQ(planted.refusal, file.refusal);
      EXPECT_EQ("precious", ReadAll(dir / "victim"));
      // The dangling link's target still does not exist, so the link was not followed to create
      // it.
      EXPECT_FALSE(fs::exists(dir / "made-through-link"));
    }
  }
}

// With nothing in the way, results match fopen: "r" fails on a missing file and "w" truncates or
// creates. "a" is not opened and the file is kept, and "rt+wt" creates nothing. refusal stays
// empty in every case.
TEST(OpenRegularFile, OpensRegularFilesAsFopenWould) {
  struct Case {
    const char* mode;
    bool exists;
    bool opens;
    const char* contentsAfter;  // nullptr: no file afterwards
  };
  const Case cases[] = {
      {"r", true, true, "old"},         {"r", false, false, nullptr}, {"r+", true, true, "old"},
      {"rt+wt", false, false, nullptr}, {"w", true, true, ""},        {"w", false, true, ""},
      {"w+", true, true, ""},           {"wt", false, true, ""},      {"a", true, false, "old"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.mode) + (c.exists ? ", file there" : ", no file"));
    TempDir dir;
    const std::string path = dir / "exit.txt";
    if (c.exists) WriteAll(path, "old");
    const RegularFile file = OpenRegularFile(path, c.mode);
    EXPECT_EQ(c.opens, file.stream != nullptr);
    EXPECT_EQ("", file.refusal);
    if (file.stream) std::fclose(file.stream);
    // A null contentsAfter means no file may exist, so failed opens must not create one.
    EXPECT_EQ(c.contentsAfter != nullptr, fs::exists(path));
    if (c.contentsAfter) {
      EXPECT_EQ(c.contentsAfter, ReadAll(path));
    }
  }
}

// The returned stream writes the file itself: "259 \n" replaces a longer old text, so the open
// truncated it.
TEST(OpenRegularFile, WritesThroughTheStreamItReturns) {
  TempDir dir;
  const std::string path = dir / "exit.txt";
  WriteAll(path, "a much longer old text");
  const RegularFile file = OpenRegularFile(path, "w");
  ASSERT_NE(nullptr, file.stream);
  std::fprintf(file.stream, "%d \n", 259);
  std::fclose(file.stream);
  EXPECT_EQ("259 \n", ReadAll(path));
}

}  // namespace
}  // namespace kalibrex::os
