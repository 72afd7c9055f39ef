// kalibrex-pack run as a program on a copy of the built kalibrex: stamp, show, extract, and every refusal.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "package/package.h"
#include "tools/packing/container_builder.h"
#include "tools/packing/demo_image.h"

namespace kalibrex::pack {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;
using Args = std::vector<std::string>;

// The build defines KALIBREX_BINARY_DIR as the directory holding kalibrex, kalibrex-pack and
// kalibrex-demo.
const fs::path kBinaryDir = KALIBREX_BINARY_DIR;

Bytes ReadBytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  // The extra parentheses keep the line from parsing as a function declaration. A file that cannot
  // be opened reads as empty.
  return Bytes((std::istreambuf_iterator<char>(in)), {});
}

void WriteBytes(const fs::path& path, const Bytes& bytes) {
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

std::string ReadText(const fs::path& path) {
  const Bytes bytes = ReadBytes(path);
  return std::string(bytes.begin(), bytes.end());
}

// exitCode stays -1 when the process did not exit normally.
struct RunResult {
  int exitCode = -1;
  std::string out;
  std::string err;
};

class PackTool : public ::testing::Test {
 protected:
  // Gives each test its own directory holding a copy of kalibrex as the input program and a demo
  // image made by the tool itself. The copy's bytes are kept so TearDown can check that no command
  // changed them.
  void SetUp() override {
    // The process id keeps concurrent runs from different build trees apart.
    dir_ = fs::path(::testing::TempDir()) /
           ("pack_tool_" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "_" +
            std::to_string(getpid()));
    // Leftovers from an earlier run under the same name are removed first.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    program_ = dir_ / "kalibrex";
    out_ = dir_ / "stamped";
    image_ = dir_ / "image.bin";
    fs::copy_file(kBinaryDir / "kalibrex", program_);
    programBytes_ = ReadBytes(program_);
    ASSERT_EQ(0, Run({"demo-image", "--out", image_}).exitCode);
  }

  void TearDown() override {
    // This also holds for refused runs: the input program must stay byte for byte as copied.
    EXPECT_TRUE(ReadBytes(program_) == programBytes_) << "the input program was changed";
    fs::remove_all(dir_);
  }

  // Wraps the tool path and each argument in single quotes, sends stdout and stderr to files in
  // the test directory, and returns the exit code with both outputs. An argument holding a single
  // quote would break the quoting.
  RunResult Run(const Args& args) const {
    std::string command = "'" + (kBinaryDir / "kalibrex-pack").string() + "'";
    for (const std::string& a : args) command += " '" + a + "'";
    command += " > '" + (dir_ / "stdout").string() + "' 2> '" + (dir_ / "stderr").string() + "'";
    const int status = std::system(command.c_str());
    RunResult r;
    // WIFEXITED is false when the process was ended by a signal, and that case is reported as -1.
    r.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    r.out = ReadText(dir_ / "stdout");
    r.err = ReadText(dir_ / "stderr");
    return r;
  }

  // The demo program's values, as the build stamps them.
  Args RawBuild() const {
    // A raw-image build: --raw names the demo image, and show later reports this model as family 1
    // and this version as family letter D.
    return {"build",
            "--program",
            program_,
            "--out",
            out_,
            "--raw",
            image_,
            "--model",
            "LVA-101",
            "--version",
            "D205",
            "--download-start",
            "0",
            "--download-length",
            "0x1A0000",
            "--chunk-size",
            "0x8000",
            "--identity-offset",
            "0x190000",
            "--timeout",
            "60",
            "--silent",
            "--update-flags",
            "0x04"};
  }

  fs::path dir_, program_, out_, image_;
  Bytes programBytes_;
};

// Replaces the value after `option`, or appends the option with its value.
Args With(Args args, const std::string& option, const std::string& value) {
  // Stopping at i + 1 keeps the write inside the vector; an option in last place with no value is
  // not matched, so a new pair is appended.
  for (std::size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == option) {
      args[i + 1] = value;
      return args;
    }
  }
  args.push_back(option);
  args.push_back(value);
  return args;
}

// Returns program.size() when the marker is absent, since std::search then returns end().
std::size_t MarkerOffset(const Bytes& program) {
  const std::string marker = "[[[-->";
  return static_cast<std::size_t>(std::search(program.begin(), program.end(), marker.begin(), marker.end()) -
                                  program.begin());
}

TEST_F(PackTool, RawPackageStampsShowsAndExtracts) {
  // On top of the demo values this sets a raw triplet, page patch 7 and the exit-code-file flag,
  // and show reports each of them back.
  Args args = With(RawBuild(), "--raw-triplet", "01:FE:02:FD:03:FC");
  args = With(args, "--page-patch7", "0x11");
  args.push_back("--exit-code-file");
  const RunResult build = Run(args);
  ASSERT_EQ(0, build.exitCode) << build.err;

  // Only the bytes after the marker changed, and the copy is executable like the input.
  const Bytes stamped = ReadBytes(out_);
  ASSERT_EQ(programBytes_.size(), stamped.size());
  const std::size_t marker = MarkerOffset(programBytes_);
  // The stamp starts right after the marker and is kStampSize long. Bytes before it and after it
  // must match the input exactly.
  const std::size_t stampStart = marker + kMarkerSize;
  EXPECT_TRUE(
      std::equal(stamped.begin(), stamped.begin() + static_cast<std::ptrdiff_t>(stampStart), programBytes_.begin()));
  EXPECT_TRUE(std::equal(stamped.begin() + static_cast<std::ptrdiff_t>(stampStart + kStampSize), stamped.end(),
                         programBytes_.begin() + static_cast<std::ptrdiff_t>(stampStart + kStampSize)));
  EXPECT_EQ(fs::status(program_).permissions(), fs::status(out_).permissions());

  const RunResult show = Run({"show", out_});
  ASSERT_EQ(0, show.exitCode) << show.err;
  // Numbers appear in hex and decimal, so 0x1A0000 shows as 1703936, 0x8000 as 32768 and a timeout
  // of 60 as 0x003C.
  for (const char* expected :
       {"\"LVA-101\", family 1", "\"D205\" (family letter D)", "1, raw image", "0x001A0000 (1703936)", "0x8000 (32768)",
        "0x00190000 (1638400)", "0x003C (60)", "silent by default:     yes", "write exit-code file:  yes",
        "page patch 7:          0x11", "update flags:          0x04",
        "triplet at 0x1903FA:   01 FE 02 FD 03 FC (valid; values 01 02 03)", "accepts the package"}) {
    EXPECT_NE(std::string::npos, show.out.find(expected)) << expected << "\n" << show.out;
  }

  // The extracted image must equal the demo image with the six triplet bytes written at 0x1903FA.
  ASSERT_EQ(0, Run({"extract", out_, "--out", dir_ / "back.bin"}).exitCode);
  Bytes expected = MakeDemoImage();
  const Bytes triplet = {0x01, 0xFE, 0x02, 0xFD, 0x03, 0xFC};
  std::copy(triplet.begin(), triplet.end(), expected.begin() + 0x1903FA);
  EXPECT_TRUE(ReadBytes(dir_ / "back.bin") == expected);
  EXPECT_NE(0, Run({"extract", out_, "--out", dir_ / "seg.bin", "--segment", "1"}).exitCode)
      << "a raw package has no segments";
}

// Builds a two-segment container with a triplet per segment; show reports such a package as type
// 3, a compressed container.
Args ContainerBuild(const fs::path& program, const fs::path& out, const fs::path& one, const fs::path& two) {
  return {"build",
          "--program",
          program,
          "--out",
          out,
          "--segment1",
          one,
          "--triplet1",
          "12ED34CB56A9",
          "--segment2",
          two,
          "--triplet2",
          "01FE02FD03FC",
          "--model",
          "KVA-109",
          "--version",
          "E100",
          "--download-start",
          "0",
          "--download-length",
          "0x1A0000",
          "--chunk-size",
          "0x8000",
          "--timeout",
          "30"};
}

TEST_F(PackTool, ContainerSegmentsDecodeWithTheProgramsDecoder) {
  // Each segment reaches the end of the main range it is sent for: a shorter one is refused.
  Bytes one(0x1A0000);
  // Fills the first segment with a varying pattern: for example i = 16 gives 256 >> 7 = 2.
  for (std::size_t i = 0; i < one.size(); ++i) one[i] = static_cast<std::uint8_t>((i * i) >> 7);
  Bytes two(0x1A0000, 0);
  two[0] = 1;  // a word sum of 0x0100: the checksum fails unless the check word is set
  WriteBytes(dir_ / "one.bin", one);
  WriteBytes(dir_ / "two.bin", two);

  // As given, the segments fail the checksum the update run applies to them: the tool decodes them as the run
  // does and refuses the package.
  const RunResult refused = Run(ContainerBuild(program_, out_, dir_ / "one.bin", dir_ / "two.bin"));
  // Exit code 1 marks a refused package, unlike the 2 used for usage errors, and no output is left
  // behind.
  EXPECT_EQ(1, refused.exitCode);
  EXPECT_NE(std::string::npos, refused.err.find("segment 1: the decoded image fails the checksum")) << refused.err;
  EXPECT_FALSE(fs::exists(out_));

  // With --set-check-word each segment is padded to 2 MB and passes; it decodes to exactly that.
  const RunResult build = Run([&] {
    Args args = ContainerBuild(program_, out_, dir_ / "one.bin", dir_ / "two.bin");
    args.push_back("--set-check-word");
    return args;
  }());
  ASSERT_EQ(0, build.exitCode) << build.err;

  const RunResult show = Run({"show", out_});
  ASSERT_EQ(0, show.exitCode) << show.err;
  EXPECT_NE(std::string::npos, show.out.find("3, compressed container")) << show.out;
  EXPECT_NE(std::string::npos, show.out.find("12 ED 34 CB 56 A9 (valid")) << show.out;
  EXPECT_NE(std::string::npos, show.out.find("01 FE 02 FD 03 FC (valid")) << show.out;
  EXPECT_NE(std::string::npos, show.out.find("decoded checksum:      passes")) << show.out;

  Bytes expected[2] = {one, two};
  for (int n = 0; n < 2; ++n) {
    // The expected segment is the input after SetImageCheckWord, the same function the tool uses,
    // so extraction must return exactly that.
    SetImageCheckWord(expected[n]);
    const fs::path file = dir_ / ("segment" + std::to_string(n + 1));
    ASSERT_EQ(0, Run({"extract", out_, "--out", file, "--segment", std::to_string(n + 1)}).exitCode);
    EXPECT_TRUE(ReadBytes(file) == expected[n]) << "segment " << n + 1;
    // "-" as the output sends the segment to standard output, which Run captures into out.
    const RunResult piped = Run({"extract", out_, "--out", "-", "--segment", std::to_string(n + 1)});
    ASSERT_EQ(0, piped.exitCode) << piped.err;
    EXPECT_TRUE(Bytes(piped.out.begin(), piped.out.end()) == expected[n]) << "segment " << n + 1 << " on stdout";
  }
}

// change gets the raw build's arguments and the test directory, and may write input files there.
// Captureless lambdas convert to this function pointer.
struct Refusal {
  const char* name;
  Args (*change)(Args raw, const fs::path& dir);
  const char* message;  // part of what the tool says on standard error
};

const Refusal kRefusals[] = {
    {"image one byte short",
     [](Args a, const fs::path& dir) {
       // One byte under kImageSize, which the message gives as 2097152.
       WriteBytes(dir / "short.bin", Bytes(kImageSize - 1, 0));
       return With(a, "--raw", dir / "short.bin");
     },
     "exactly 2097152"},
    {"model code of 8 characters", [](Args a, const fs::path&) { return With(a, "--model", "LVA-1010"); },
     "1 to 7 printable"},
    {"model code of no family", [](Args a, const fs::path&) { return With(a, "--model", "XYZ-123"); },
     "belongs to no drive family"},
    {"version of 3 characters", [](Args a, const fs::path&) { return With(a, "--version", "D20"); },
     "exactly 4 printable"},
    {"chunk size 0", [](Args a, const fs::path&) { return With(a, "--chunk-size", "0"); }, "chunk size 0"},
    {"chunk size 70000", [](Args a, const fs::path&) { return With(a, "--chunk-size", "70000"); },
     "chunk size 70000 does not fit"},
    {"identity past the image", [](Args a, const fs::path&) { return With(a, "--identity-offset", "0x1FFC01"); },
     "past the end of the image"},
    {"family-1 range past the image",
     [](Args a, const fs::path&) {
       // Start 0x100 plus length 0x200000 ends at 0x200100, beyond the 0x200000-byte image.
       return With(With(a, "--download-start", "0x100"), "--download-length", "0x200000");
     },
     "runs past the end of the image"},
    {"not a number", [](Args a, const fs::path&) { return With(a, "--timeout", "sixty"); }, "is not a number"},
    {"no marker",
     [](Args a, const fs::path& dir) {
       // A file of 0x90 bytes, longer than one package block, with no marker in it.
       WriteBytes(dir / "plain", Bytes(kPackageBlockSize + 100, 0x90));
       return With(a, "--program", dir / "plain");
     },
     "no package marker"},
    {"marker twice",
     [](Args a, const fs::path& dir) {
       // Each marker is followed by room for a stamp, so only the count of markers is at fault.
       Bytes twice;
       for (int k = 0; k < 2; ++k) {
         twice.insert(twice.end(), {'[', '[', '[', '-', '-', '>'});
         twice.resize(twice.size() + kStampSize, 0);
       }
       WriteBytes(dir / "twice", twice);
       return With(a, "--program", dir / "twice");
     },
     "occurs 2 times"},
    {"output onto the input", [](Args a, const fs::path& dir) { return With(a, "--out", dir / "kalibrex"); },
     "must not be the input"},
    {"container that does not fit",
     [](Args, const fs::path& dir) {
       // Pseudo-random bytes from a linear congruential generator, taking the top byte of each
       // step. Such data hardly compresses, so the container does not fit.
       Bytes noise(kImageSize);
       std::uint32_t x = 1;
       for (auto& b : noise) b = static_cast<std::uint8_t>((x = x * 1664525u + 1013904223u) >> 24);
       WriteBytes(dir / "noise.bin", noise);
       // The raw arguments are ignored and a container build is used. Its output is the fixture's
       // stamped file, so the check that nothing was written still applies.
       return ContainerBuild(dir / "kalibrex", dir / "stamped", dir / "noise.bin", dir / "noise.bin");
     },
     "the container needs"},
};

// Every case must fail, name its reason on standard error and leave no output file.
TEST_F(PackTool, RefusesBadPackagesAndWritesNothing) {
  for (const Refusal& r : kRefusals) {
    SCOPED_TRACE(r.name);
    const RunResult run = Run(r.change(RawBuild(), dir_));
    EXPECT_NE(0, run.exitCode);
    EXPECT_NE(std::string::npos, run.err.find(r.message)) << run.err;
    EXPECT_FALSE(fs::exists(out_));
  }
}

// Help exits with 0 and lists the build options. An unknown option, an unknown command or no
// command at all each exit with 2.
TEST_F(PackTool, HelpAndUsageErrors) {
  const RunResult help = Run({"build", "--help"});
  EXPECT_EQ(0, help.exitCode);
  EXPECT_NE(std::string::npos, help.out.find("--segment1"));
  EXPECT_EQ(2, Run({"build", "--no-such-option"}).exitCode);
  EXPECT_EQ(2, Run({"frobnicate"}).exitCode);
  EXPECT_EQ(2, Run({}).exitCode);
}

// Runs show directly on the built kalibrex-demo without the fixture and reads all of its standard
// output through a pipe.
TEST(DemoProgram, CarriesTheDemoPackage) {
  const std::string command =
      "'" + (kBinaryDir / "kalibrex-pack").string() + "' show '" + (kBinaryDir / "kalibrex-demo").string() + "'";
  std::FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(nullptr, pipe);
  std::string out;
  char buffer[4096];
  // Reading stops when fread returns 0, at the end of the tool's output.
  for (std::size_t got; (got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, got);
  // pclose returns the wait status, which is 0 only when the tool exited with 0.
  EXPECT_EQ(0, pclose(pipe));
  for (const char* expected : {"\"LVA-101\", family 1", "\"D205\"", "1, raw image", "0x001A0000", "0x8000 (32768)",
                               "0x003C (60)", "silent by default:     yes", "write exit-code file:  no",
                               "update flags:          0x04", "12 ED 34 CB 56 A9 (valid", "accepts the package"}) {
    EXPECT_NE(std::string::npos, out.find(expected)) << expected << "\n" << out;
  }
}

}  // namespace
}  // namespace kalibrex::pack
