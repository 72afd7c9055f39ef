// The simulated ASPI layer, driven through the library's exported entry points exactly as the program's
// loader calls them: scenario loading, enumeration answers, the drives' state, faults, asynchronous completion
// and the transcript.
#include "platform/aspi-sim/aspi_sim.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <array>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "platform/aspi/aspi_records.h"

namespace kalibrex {
namespace {

using namespace aspi;
using nlohmann::json;
namespace fs = std::filesystem;
using Cdb = std::array<std::uint8_t, 12>;
using Bytes = std::vector<std::uint8_t>;

// Status that SendASPI32Command returns for an exec request that gives a buffer length but no
// buffer pointer, as RequestsToNoDeviceAreRefusedAtOnce checks.
constexpr std::uint8_t kSsInvalidSrb = 0xE0;
// Host adapter statuses the tests expect in SRB_HaStat: a caller timeout ending the wait, a fault
// without sense data, and a direction or buffer length that does not fit the command's data phase.
constexpr std::uint8_t kHaStatCommandTimeout = 0x0B;
constexpr std::uint8_t kHaStatNoAnswer = 0x11;
constexpr std::uint8_t kHaStatDataOverUnderrun = 0x12;

// Loaded once and never unloaded, as the program's loader does it.
struct SimLibrary {
  // Resolved by Library(); all three stay null if dlopen fails, and any one may be null if its
  // symbol is absent.
  GetASPI32SupportInfoFn support_info = nullptr;
  SendASPI32CommandFn send = nullptr;
  aspi_sim::ResetFn reset = nullptr;
  // Empty only when the library loaded and all three entry points resolved; SetUp asserts that
  // before every test.
  std::string error;
};

// The lambda runs once, on first use, through the function-local static. RTLD_NOW resolves every
// symbol at load, so a missing dependency fails here rather than mid-test; RTLD_NODELETE keeps the
// library mapped even if the handle were closed, and the handle is never closed.
const SimLibrary& Library() {
  static const SimLibrary library = [] {
    SimLibrary lib;
    void* handle = dlopen(KALIBREX_BINARY_DIR "/libaspi-sim.so", RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
    if (!handle) {
      // dlerror's text comes first so the real cause is shown, followed by a hint about the
      // missing build.
      lib.error = std::string(dlerror()) + " (build the aspi-sim target first)";
      return lib;
    }
    lib.support_info = reinterpret_cast<GetASPI32SupportInfoFn>(dlsym(handle, "GetASPI32SupportInfo"));
    lib.send = reinterpret_cast<SendASPI32CommandFn>(dlsym(handle, "SendASPI32Command"));
    lib.reset = reinterpret_cast<aspi_sim::ResetFn>(dlsym(handle, "KalibrexSimReset"));
    // Pointers that did resolve are kept, but the error alone makes SetUp stop the test.
    if (!lib.support_info || !lib.send || !lib.reset) lib.error = "an entry point is missing";
    return lib;
  }();
  return library;
}

// The drive commands as the program sends them: 12 bytes, multi-byte fields big-endian.
Cdb Inquiry(std::uint8_t length = 36) { return {0x12, 0, 0, 0, length}; }
// Opcode 0 with all other bytes zero.
Cdb TestUnitReady() { return {}; }
Cdb ReadDriveInfo() { return {0xF3, 0x0E, 0x02}; }
Cdb ProbeVendor() { return {0xF3, 0x0F, 0x00}; }
// Page number in byte 6; the tests pair this CDB with 128-byte buffers.
Cdb ReadPage(std::uint8_t page) { return {0xF3, 0x0F, 0x02, 0, 0, 0, page, 0, 0x80}; }
Cdb WritePage(std::uint8_t page) { return {0xF3, 0x0F, 0x01, 0, 0, 0, page, 0, 0x80}; }
// The flags go in byte 3; every test here passes 0x04.
Cdb Commit(std::uint8_t flags) { return {0xF3, 0x0F, 0x80, flags}; }
// Offset is big-endian in bytes 4..7 and length in bytes 8..9; DownloadChunk(0, 3) gives
// f30f82000000000000030000, as TranscriptDigestCoversTheBytesSent checks.
Cdb DownloadChunk(std::uint32_t offset, std::uint16_t length) {
  return {0xF3,
          0x0F,
          0x82,
          0,
          static_cast<std::uint8_t>(offset >> 24),
          static_cast<std::uint8_t>(offset >> 16),
          static_cast<std::uint8_t>(offset >> 8),
          static_cast<std::uint8_t>(offset),
          static_cast<std::uint8_t>(length >> 8),
          static_cast<std::uint8_t>(length)};
}
// Offset and length keep only their low 24 bits, in bytes 3..5 and 6..8; WriteBuffer(6, 0,
// 0x1A0000, 0x40) puts 1A 00 00 and 00 00 40 there.
Cdb WriteBuffer(std::uint8_t mode, std::uint8_t id, std::uint32_t offset, std::uint32_t length) {
  return {0x3B,
          mode,
          id,
          static_cast<std::uint8_t>(offset >> 16),
          static_cast<std::uint8_t>(offset >> 8),
          static_cast<std::uint8_t>(offset),
          static_cast<std::uint8_t>(length >> 16),
          static_cast<std::uint8_t>(length >> 8),
          static_cast<std::uint8_t>(length)};
}

// No bounds check: the caller keeps first + count within the buffer.
std::string Text(const Bytes& bytes, std::size_t first, std::size_t count) {
  return std::string(bytes.begin() + first, bytes.begin() + first + count);
}

// One SCSI command: its CDB, its data (sent for out, room for the answer for in) and its direction flag.
struct Command {
  // Copied whole into CDBByte by FillExec.
  Cdb cdb{};
  // SRB_DIR_IN, SRB_DIR_OUT or 0; the layer judges it against the command's data phase.
  std::uint8_t flags = 0;
  // The SRB points into this buffer, so it must stay alive until the request completes.
  Bytes data;
};
// 0xAA fills the buffer so a test can tell the bytes the layer wrote from the ones it left alone.
Command In(Cdb cdb, std::size_t length) { return {cdb, SRB_DIR_IN, Bytes(length, 0xAA)}; }
Command Out(Cdb cdb, Bytes data) { return {cdb, SRB_DIR_OUT, std::move(data)}; }
// Empty data makes FillExec pass a null buffer pointer with length 0.
Command NoData(Cdb cdb) { return {cdb, 0, {}}; }

// What the SRB held once AwaitCompletion returned, copied out so the SRB can go.
struct Completion {
  std::uint8_t returned = 0;  // what SendASPI32Command returned
  std::uint8_t status = 0;
  std::uint8_t ha_stat = 0;
  std::uint8_t targ_stat = 0;
  // SENSE_LEN + 2 bytes of SenseArea; the tests read the sense key at index 2 and the additional
  // sense code at index 12.
  std::array<std::uint8_t, SENSE_LEN + 2> sense{};
  // Moved out of the Command, so for In it holds the answer and keeps 0xAA where nothing was
  // written.
  Bytes data;  // the buffer afterwards
};

// Each test gets its own temporary directory for the transcript, scenario and flash files, and the
// layer is reset around every test so no drive state carries over.
class AspiSimTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ("", Library().error);
    // mkdtemp replaces the X's in place inside the string's buffer, which is why pattern is passed
    // as data().
    std::string pattern = ::testing::TempDir() + "aspi_sim_XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(pattern.data()));
    dir_ = pattern;
    // Every change of the two variables is followed by reset, here and in UseScenarioFile; without
    // a scenario the layer uses its built-in one.
    setenv("KALIBREX_SIM_TRANSCRIPT", (dir_ / "transcript.jsonl").c_str(), 1);
    unsetenv("KALIBREX_SIM_SCENARIO");
    Library().reset();
  }

  void TearDown() override {
    // When loading failed, reset is null and calling it would crash, so nothing is torn down.
    if (!Library().error.empty()) return;
    Library().reset();
    unsetenv("KALIBREX_SIM_TRANSCRIPT");
    unsetenv("KALIBREX_SIM_SCENARIO");
    fs::remove_all(dir_);
  }

  void UseScenarioFile(const fs::path& path) {
    setenv("KALIBREX_SIM_SCENARIO", path.c_str(), 1);
    Library().reset();
  }
  void UseScenario(const std::string& text) {
    // The temporary ofstream is closed at the end of this statement, so the file is complete
    // before the layer can read it.
    std::ofstream(dir_ / "scenario.json") << text;
    UseScenarioFile(dir_ / "scenario.json");
  }
  // One drive of type 5 at adapter 0, target 1, lun 0, with the given fields added to its entry.
  void UseDrive(const std::string& fields) {
    // UseDrive(R"("flash_file": "flash.bin")") yields {"adapters": [{"devices": [{"target": 1,
    // "flash_file": "flash.bin"}]}]}; with empty fields only the target is given, and type 5 and
    // lun 0 come from the layer's defaults.
    UseScenario(R"({"adapters": [{"devices": [{"target": 1)" + (fields.empty() ? "" : ", " + fields) + "}]}]}");
  }

  // The SRB is zeroed first; the caller gets the return value and can compare it with
  // srb.SRB_Status.
  std::uint8_t HaInquiry(std::uint8_t ha, SRB_HAInquiry& srb) {
    srb = {};
    srb.SRB_Cmd = SC_HA_INQUIRY;
    srb.SRB_HaId = ha;
    return static_cast<std::uint8_t>(Library().send(&srb));
  }

  // The type is copied out whatever the status, so callers compare it only on SS_COMP.
  std::uint8_t DeviceType(std::uint8_t ha, std::uint8_t target, std::uint8_t lun, std::uint8_t& type) {
    SRB_GDEVBlock srb{};
    srb.SRB_Cmd = SC_GET_DEV_TYPE;
    srb.SRB_HaId = ha;
    srb.SRB_Target = target;
    srb.SRB_Lun = lun;
    const auto status = static_cast<std::uint8_t>(Library().send(&srb));
    type = srb.SRB_DeviceType;
    return status;
  }

  // SRB_DIR_OUT sets the timeout, in half seconds; TimeoutOfZeroIsTheDefault reads it back with
  // SRB_DIR_IN. Lun stays 0.
  std::uint8_t SetTimeout(std::uint8_t ha, std::uint8_t target, std::uint32_t half_seconds) {
    SRB_GetSetTimeouts srb{};
    srb.SRB_Cmd = SC_GETSET_TIMEOUTS;
    srb.SRB_Flags = SRB_DIR_OUT;
    srb.SRB_HaId = ha;
    srb.SRB_Target = target;
    srb.SRB_Timeout = half_seconds;
    return static_cast<std::uint8_t>(Library().send(&srb));
  }

  // Takes the Command by reference because the SRB keeps a pointer into command.data; the CDB
  // length is always 12 and the sense length always SENSE_LEN.
  static void FillExec(SRB_ExecSCSICmd& srb, std::uint8_t ha, std::uint8_t target, Command& command) {
    srb = {};
    srb.SRB_Cmd = SC_EXEC_SCSI_CMD;
    srb.SRB_HaId = ha;
    srb.SRB_Target = target;
    srb.SRB_Flags = command.flags;
    srb.SRB_BufLen = static_cast<std::uint32_t>(command.data.size());
    srb.SRB_BufPointer = command.data.empty() ? nullptr : command.data.data();
    srb.SRB_SenseLen = SENSE_LEN;
    srb.SRB_CDBLen = 12;
    std::memcpy(srb.CDBByte, command.cdb.data(), command.cdb.size());
  }

  // Polls like the program does. The deadline only keeps a broken layer from hanging the test run.
  static void AwaitCompletion(const SRB_ExecSCSICmd& srb) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // The status is written by the layer when the request completes, possibly from another thread,
    // hence LoadSrbStatus on each pass instead of a plain read of the field.
    while (LoadSrbStatus(srb.SRB_Status) == SS_PENDING) {
      if (std::chrono::steady_clock::now() > deadline) {
        ADD_FAILURE() << "the request never completed";
        return;
      }
      // Yields rather than sleeping, so a fast completion is seen at once.
      std::this_thread::yield();
    }
  }

  // The defaults name the drive UseDrive creates (adapter 0, target 1). If the deadline fails, the
  // fields are still copied, with whatever the SRB holds.
  static Completion Exec(Command command, std::uint8_t target = 1, std::uint8_t ha = 0) {
    SRB_ExecSCSICmd srb;
    FillExec(srb, ha, target, command);
    Completion done;
    done.returned = static_cast<std::uint8_t>(Library().send(&srb));
    AwaitCompletion(srb);
    done.status = srb.SRB_Status;
    done.ha_stat = srb.SRB_HaStat;
    done.targ_stat = srb.SRB_TargStat;
    std::memcpy(done.sense.data(), srb.SenseArea, done.sense.size());
    // Safe to move only now: after completion the layer no longer writes into the buffer.
    done.data = std::move(command.data);
    return done;
  }

  std::vector<std::string> TranscriptLines() const {
    // A missing transcript opens as a failed stream, so the result is simply empty.
    std::ifstream file(dir_ / "transcript.jsonl");
    std::vector<std::string> lines;
    for (std::string line; std::getline(file, line);) lines.push_back(line);
    return lines;
  }
  json LastTranscriptLine() const {
    const auto lines = TranscriptLines();
    // Returns a null json when nothing was written yet.
    return lines.empty() ? json() : json::parse(lines.back());
  }

  Bytes ReadFile(const std::string& name) const {
    std::ifstream file(dir_ / name, std::ios::binary);
    // Reads the whole file as bytes; a missing file gives an empty vector, which the size checks
    // then catch.
    return Bytes(std::istreambuf_iterator<char>(file), {});
  }

  fs::path dir_;
};

// Enumeration: what GetASPI32SupportInfo, the host adapter inquiry and the device-type request answer.

struct AdapterAnswer {
  std::uint8_t ha;
  std::uint8_t status;
  // Compared only when the inquiry answers SS_COMP.
  std::uint8_t max_targets;  // HA_Unique byte 3, when answered
};
struct DeviceAnswer {
  std::uint8_t ha, target, lun;
  std::uint8_t status;
  // Compared only when the request answers SS_COMP.
  std::uint8_t type;  // when found
};
struct EnumerationCase {
  const char* name;
  const char* scenario;  // nullptr: the built-in one
  // The test compares its low byte with HA_Count: 0x0101 is one adapter, 0x0102 two, 0x0100 none;
  // in 0xE801 the high byte is the scenario's support_status 232 (0xE8).
  std::uint32_t support_info;
  std::vector<AdapterAnswer> adapters;
  std::vector<DeviceAnswer> devices;
};

TEST_F(AspiSimTest, EnumerationAnswersAsTheScenarioSays) {
  // The second case shows an adapter with answers_inquiry false refusing the inquiry with
  // SS_INVALID_HA, while its devices still answer the device-type request; the drive at target 6
  // lun 1 leaves lun 0 of that target empty.
  const std::vector<EnumerationCase> cases = {
      {"built-in demo",
       nullptr,
       0x0101,
       {{0, SS_COMP, 8}, {1, SS_INVALID_HA, 0}},
       {{0, 0, 0, SS_COMP, 0}, {0, 1, 0, SS_COMP, 5}, {0, 2, 0, SS_NO_DEVICE, 0}, {1, 0, 0, SS_INVALID_HA, 0}}},
      {"two adapters, the second silent, a drive at lun 1",
       R"({"adapters": [{"max_targets": 4, "devices": [{"target": 3}]},
                        {"max_targets": 0, "answers_inquiry": false,
                         "devices": [{"target": 6, "lun": 1}, {"target": 2, "device_type": 8}]}]})",
       0x0102,
       {{0, SS_COMP, 4}, {1, SS_INVALID_HA, 0}},
       {{0, 3, 0, SS_COMP, 5}, {1, 6, 0, SS_NO_DEVICE, 0}, {1, 6, 1, SS_COMP, 5}, {1, 2, 0, SS_COMP, 8}}},
      {"layer not usable", R"({"support_status": 232, "adapters": [{}]})", 0xE801, {{0, SS_COMP, 8}}, {}},
      {"no adapters", R"({"adapters": []})", 0x0100, {{0, SS_INVALID_HA, 0}}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.scenario) {
      UseScenario(c.scenario);
    } else {
      // The built-in case clears any scenario left by an earlier case and resets so the layer
      // falls back to its own.
      unsetenv("KALIBREX_SIM_SCENARIO");
      Library().reset();
    }
    EXPECT_EQ(c.support_info, Library().support_info());
    for (const auto& a : c.adapters) {
      SRB_HAInquiry srb;
      EXPECT_EQ(a.status, HaInquiry(a.ha, srb)) << "adapter " << int{a.ha};
      EXPECT_EQ(a.status, srb.SRB_Status);
      // HA_Count and HA_Unique are checked only for an adapter that answered.
      if (a.status != SS_COMP) continue;
      EXPECT_EQ(c.support_info & 0xFF, srb.HA_Count);
      EXPECT_EQ(a.max_targets, srb.HA_Unique[3]);
    }
    for (const auto& d : c.devices) {
      // 0xEE preset, so a type the layer did not write would differ from the expected one.
      std::uint8_t type = 0xEE;
      EXPECT_EQ(d.status, DeviceType(d.ha, d.target, d.lun, type))
          << int{d.ha} << ":" << int{d.target} << ":" << int{d.lun};
      if (d.status == SS_COMP) {
        EXPECT_EQ(d.type, type);
      }
    }
  }
}

// Scenario loading: a scenario that cannot be used ends the process and says where the fault is.

TEST_F(AspiSimTest, BrokenScenarioEndsTheProcessNamingTheField) {
  // A forked child that only loads the scenario: the layer has no thread at that point (the fixture reset it),
  // and unlike the re-executing style the child sets up no temporary directory of its own to leave behind.
  GTEST_FLAG_SET(death_test_style, "fast");
  // Each message is a regular expression matched against what the dying child writes to stderr, so
  // brackets and dots are escaped.
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"{", "not valid JSON"},
      {R"({"adapters": [{"devcies": []}]})", R"(adapters\[0\]\.devcies: unknown key)"},
      {R"({"adapter": []})", "adapters: missing"},
      {R"({"adapters": [{"devices": [{"lun": 0}]}]})", R"(devices\[0\]\.target: missing)"},
      {R"({"adapters": [{"devices": [{"target": 1}, {"target": 1}]}]})", "a second device at target 1 lun 0"},
      {R"({"adapters": [{"devices": [{"target": 1, "inquiry": {"vendor": "NINECHARS"}}]}]})",
       R"(inquiry\.vendor: longer than 8 characters)"},
      {R"({"adapters": [{"devices": [{"target": 1, "inquiry": {"raw": "0580", "revision": "D104"}}]}]})",
       "either raw or"},
      {R"({"adapters": [{"devices": [{"target": 1, "inquiry": {"length": 37}}]}]})",
       R"(inquiry\.length: greater than 36)"},
      {R"({"adapters": [{"devices": [{"target": 1, "page7": {"identity": "12ed34cb56"}}]}]})",
       R"(page7\.identity: expected 6 bytes)"},
      {R"({"adapters": [{"devices": [{"target": 1, "drive_info": {"family": "DX"}}]}]})",
       R"(drive_info\.family: expected one character)"},
      {R"({"adapters": [{"devices": [{"target": 1, "commit": {"sense_key": 3}}]}]})", R"(need "result": "failure")"},
      {R"({"adapters": [{"devices": [{"target": 1, "faults": [{"kind": "flash"}]}]}]})",
       R"(faults\[0\]\.kind: unknown command kind "flash")"},
      {R"({"adapters": [{"devices": [{"target": 1, "faults": [{"kind": "inquiry", "mode": 6}]}]}]})",
       R"(faults\[0\]\.mode: only for write_buffer)"},
      {R"({"adapters": [{"devices": [{"target": 1, "faults": [{"kind": "inquiry", "sense": false, "asc": 4}]}]}]})",
       "false, yet sense_key, asc or ascq given"},
  };
  for (const auto& [scenario, message] : cases) {
    SCOPED_TRACE(scenario);
    UseScenario(scenario);
    // Dies inside support_info, not in UseScenario: the scenario is read on the first call after
    // the reset.
    EXPECT_DEATH(Library().support_info(), message);
  }
}

TEST_F(AspiSimTest, ExampleScenariosLoad) {
  int count = 0;
  // directory_iterator throws if the directory is missing, and a broken scenario ends the whole
  // test process as the previous test shows.
  for (const auto& entry : fs::directory_iterator(KALIBREX_SOURCE_DIR "/tests/scenarios/sim")) {
    if (entry.path().extension() != ".json") continue;
    SCOPED_TRACE(entry.path().string());
    UseScenarioFile(entry.path());
    Library().support_info();
    ++count;
  }
  // Guards against a directory holding no .json files, where the loop would pass without testing
  // anything.
  EXPECT_GT(count, 0);
}

// INQUIRY: the answer's bytes and how many of them move.

struct InquiryCase {
  const char* name;
  const char* inquiry;
  std::uint8_t allocation;
  // How many bytes the layer writes: the smaller of the answer's length and the allocation length,
  // e.g. 20 for a 20-byte answer and 12 for allocation 12.
  std::size_t moved;
  std::string bytes_8_to_35;  // compared over the bytes moved
};

// For "allocation length shorter than the answer" the layer moves 12 bytes, so Text reads bytes
// 8..11, the vendor "ZEB" padded with one blank, and bytes 12..35 stay 0xAA; the transcript's
// data_len must say 12 too.
TEST_F(AspiSimTest, InquiryAnswerAndLength) {
  const std::vector<InquiryCase> cases = {
      {"fields padded with blanks", R"({"vendor": "ZEB", "product": "DVD-RW KX-20", "revision": "D104"})", 36, 36,
       "ZEB     DVD-RW KX-20    D104"},
      {"boot revision", R"({"vendor": "ZEB", "product": "DVD-RW KX-20", "revision": "BOOT"})", 36, 36,
       "ZEB     DVD-RW KX-20    BOOT"},
      {"safe product bytes 20..23", R"({"vendor": "ZEB", "product": "KX20SAFE", "revision": "0001"})", 36, 36,
       "ZEB     KX20SAFE        0001"},
      {"short answer", R"({"vendor": "ZEB", "product": "DVD-RW KX-20", "revision": "D104", "length": 20})", 36, 20,
       "ZEB     DVD-"},
      {"allocation length shorter than the answer", R"({"vendor": "ZEB"})", 12, 12, "ZEB "},
      {"raw bytes", R"({"raw": "05 80 00 02 1f 00 00 00 41 42 43 44"})", 36, 12, "ABCD"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UseDrive(std::string(R"("inquiry": )") + c.inquiry);
    // The buffer is always 36 bytes whatever the allocation length, so the unwritten tail can be
    // checked.
    const Completion done = Exec(In(Inquiry(c.allocation), 36));
    ASSERT_EQ(SS_COMP, done.status);
    // Byte 0 is 5 in every case: the default type, or the raw answer's first byte 05.
    EXPECT_EQ(5, done.data[0]);
    EXPECT_EQ(c.bytes_8_to_35, Text(done.data, 8, c.moved - 8));
    EXPECT_EQ(Bytes(36 - c.moved, 0xAA), Bytes(done.data.begin() + c.moved, done.data.end())) << "bytes not moved";
    EXPECT_EQ(c.moved, LastTranscriptLine()["data_len"]);
  }
}

// Uses the built-in scenario that SetUp left in place.
TEST_F(AspiSimTest, DemoDriveFitsTheDemoPackage) {
  Completion inquiry = Exec(In(Inquiry(), 36));
  EXPECT_EQ("ZEB     DVD-RW KX-20    D104", Text(inquiry.data, 8, 28));
  const Completion info = Exec(In(ReadDriveInfo(), 128));
  EXPECT_EQ('D', info.data[0]);
  EXPECT_EQ('1', info.data[79]);
  // A zero-length buffer, so the probe's answer is only its status.
  EXPECT_EQ(SS_COMP, Exec(In(ProbeVendor(), 0)).status);
  const Completion page = Exec(In(ReadPage(7), 128));
  // The last six of the page's 128 bytes, offsets 122..127.
  EXPECT_EQ((Bytes{0x12, 0xED, 0x34, 0xCB, 0x56, 0xA9}), Bytes(page.data.begin() + 122, page.data.end()));
  // Target 0 holds the built-in scenario's type-0 device, which refuses the vendor command.
  EXPECT_EQ(SS_ERR, Exec(In(ReadDriveInfo(), 128), 0).status) << "the disk at target 0 knows no vendor command";
}

// The drive's state.

TEST_F(AspiSimTest, WrittenPagesAreReadBack) {
  // bytes_5_7 lands at offsets 5..7, and the identity at the end of the page, as
  // DemoDriveFitsTheDemoPackage reads it.
  UseDrive(R"("page7": {"identity": "12ed34cb56a9", "bytes_5_7": "010203"})");
  Completion page = Exec(In(ReadPage(7), 128));
  ASSERT_EQ(SS_COMP, page.status);
  EXPECT_EQ((Bytes{1, 2, 3}), Bytes(page.data.begin() + 5, page.data.begin() + 8));
  // One byte in each scenario-set range is changed, so the read-back proves the write replaced
  // both.
  page.data[6] = 0x66;
  page.data[124] = 0x77;
  ASSERT_EQ(SS_COMP, Exec(Out(WritePage(7), page.data)).status);
  EXPECT_EQ(page.data, Exec(In(ReadPage(7), 128)).data);

  EXPECT_EQ(Bytes(128, 0), Exec(In(ReadPage(3), 128)).data) << "a page never written reads as zeros";
  ASSERT_EQ(SS_COMP, Exec(Out(WritePage(3), Bytes(128, 0x33))).status);
  EXPECT_EQ(Bytes(128, 0x33), Exec(In(ReadPage(3), 128)).data);
  EXPECT_EQ(page.data, Exec(In(ReadPage(7), 128)).data) << "pages are kept apart";
}

// The flash file holds 0x200000 bytes: the chunk at 0x1FFFF0 with 16 bytes ends exactly at that
// size, while 0x1FFFF8 + 16 reaches 0x200008 and is refused with sense key 5 and additional sense
// code 0x24.
TEST_F(AspiSimTest, DownloadedBytesLandAtTheirOffsetInTheFlashFile) {
  UseDrive(R"("flash_file": "flash.bin")");
  const Bytes first(0x8000, 0x11);
  const Bytes last(16, 0x22);
  ASSERT_EQ(SS_COMP, Exec(Out(DownloadChunk(0x8000, 0x8000), first)).status);
  ASSERT_EQ(SS_COMP, Exec(Out(DownloadChunk(0x1FFFF0, 16), last)).status);
  const Completion beyond = Exec(Out(DownloadChunk(0x1FFFF8, 16), last));
  EXPECT_EQ(SS_ERR, beyond.status);
  EXPECT_EQ(0x05, beyond.sense[2]);
  EXPECT_EQ(0x24, beyond.sense[12]);
  // The file is read only after the commit.
  ASSERT_EQ(SS_COMP, Exec(NoData(Commit(0x04))).status);

  const Bytes flash = ReadFile("flash.bin");
  ASSERT_EQ(0x200000u, flash.size());
  EXPECT_EQ(first, Bytes(flash.begin() + 0x8000, flash.begin() + 0x10000));
  EXPECT_EQ(last, Bytes(flash.end() - 16, flash.end()));
  // The first 0x8000 bytes were never downloaded and read back as 0xFF.
  EXPECT_EQ(Bytes(0x8000, 0xFF), Bytes(flash.begin(), flash.begin() + 0x8000)) << "never downloaded: erased";
}

// Modes 1, 6 and 7 in turn: mode 6 writes the 0x40-byte chunk at offset 0x1A0000, and mode 7 has
// the effect of a commit, giving the new revision and one UNIT ATTENTION.
TEST_F(AspiSimTest, WriteBufferSaveActsAsCommit) {
  UseDrive(R"("flash_file": "flash.bin", "inquiry": {"revision": "M100"},
              "commit": {"revision_after": "M200", "unit_attentions": 1})");
  const Bytes chunk(0x40, 0x5A);
  EXPECT_EQ(SS_COMP, Exec(Out(WriteBuffer(1, 1, 0, 0), {})).status);
  EXPECT_EQ(SS_COMP, Exec(Out(WriteBuffer(6, 0, 0x1A0000, 0x40), chunk)).status);
  EXPECT_EQ(SS_COMP, Exec(Out(WriteBuffer(7, 0, 0, 0), {})).status);

  const Bytes flash = ReadFile("flash.bin");
  ASSERT_EQ(0x200000u, flash.size());
  EXPECT_EQ(chunk, Bytes(flash.begin() + 0x1A0000, flash.begin() + 0x1A0040));
  // The first TEST UNIT READY after the save carries sense key 6; the one after it succeeds.
  EXPECT_EQ(0x06, Exec(NoData(TestUnitReady())).sense[2]);
  EXPECT_EQ(SS_COMP, Exec(NoData(TestUnitReady())).status);
  // Bytes 32..35 of the INQUIRY answer are the revision.
  EXPECT_EQ("M200", Text(Exec(In(Inquiry(), 36)).data, 32, 4));
}

struct CommitCase {
  const char* name;
  const char* commit;
  std::uint8_t status;
  std::uint8_t sense_key;
  const char* revision_after;
  std::vector<std::uint8_t> tur_keys;      // sense key of each TEST UNIT READY until one succeeds
  std::vector<std::uint8_t> inquiry_keys;  // the same for INQUIRY
};

// In "success", unit_attentions 2 makes two TEST UNIT READYs fail with key 6 before one succeeds,
// and inquiry_failures 1 makes one INQUIRY fail with key 2 before the next reports D205. A failed
// commit can still change the revision, as the last case shows.
TEST_F(AspiSimTest, CommitChangesRevisionAndTheDriveReloads) {
  const std::vector<CommitCase> cases = {
      {"success",
       R"({"revision_after": "D205", "unit_attentions": 2, "inquiry_failures": 1})",
       SS_COMP,
       0,
       "D205",
       {6, 6},
       {2}},
      {"plain success", "{}", SS_COMP, 0, "D104", {}, {}},
      {"failure, old firmware kept", R"({"result": "failure", "unit_attentions": 1})", SS_ERR, 4, "D104", {6}, {}},
      {"failure without sense, yet flashed",
       R"({"result": "failure", "sense": false, "revision_after": "D205"})",
       SS_ERR,
       0,
       "D205",
       {},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UseDrive(std::string(R"("inquiry": {"revision": "D104"}, "commit": )") + c.commit);
    // Proves the UNIT ATTENTIONs checked below come from the commit.
    EXPECT_EQ(SS_COMP, Exec(NoData(TestUnitReady())).status) << "no UNIT ATTENTION before the commit";
    const Completion commit = Exec(NoData(Commit(0x04)));
    EXPECT_EQ(c.status, commit.status);
    EXPECT_EQ(c.sense_key, commit.sense[2]);
    for (std::uint8_t key : c.tur_keys) {
      const Completion tur = Exec(NoData(TestUnitReady()));
      EXPECT_EQ(SS_ERR, tur.status);
      EXPECT_EQ(STATUS_CHKCOND, tur.targ_stat);
      EXPECT_EQ(key, tur.sense[2]);
    }
    EXPECT_EQ(SS_COMP, Exec(NoData(TestUnitReady())).status);
    // Only the sense key of these failing inquiries is checked, not their status.
    for (std::uint8_t key : c.inquiry_keys) EXPECT_EQ(key, Exec(In(Inquiry(), 36)).sense[2]);
    const Completion inquiry = Exec(In(Inquiry(), 36));
    EXPECT_EQ(SS_COMP, inquiry.status);
    EXPECT_EQ(c.revision_after, Text(inquiry.data, 32, 4));
  }
}

// Faults and refusals.

struct Outcome {
  std::uint8_t status;
  // Zero also when the layer returned no sense.
  std::uint8_t sense_key;  // byte 2 of SenseArea; 0 without sense
};
struct FaultCase {
  const char* name;
  const char* faults;
  std::vector<Command> commands;
  std::vector<Outcome> outcomes;
};

// Faults count only commands of their own kind: in the first case the TEST UNIT READY between
// chunks is not counted, so the third command, the second chunk, fails with the default key 4 and
// the fourth succeeds. count 0 fails every such command, and a write_buffer fault with a mode
// counts only that mode. A sense key given as "0x26" is stored in byte 2 whole.
TEST_F(AspiSimTest, FaultsFireOnTheNthCommandOfTheirKind) {
  const Bytes chunk(16, 0x42);
  const std::vector<FaultCase> cases = {
      {"second chunk, default sense",
       R"([{"kind": "download_chunk", "nth": 2}])",
       {Out(DownloadChunk(0, 16), chunk), NoData(TestUnitReady()), Out(DownloadChunk(16, 16), chunk),
        Out(DownloadChunk(32, 16), chunk)},
       {{SS_COMP, 0}, {SS_COMP, 0}, {SS_ERR, 4}, {SS_COMP, 0}}},
      {"two inquiries without sense",
       R"([{"kind": "inquiry", "nth": 1, "count": 2, "sense": false}])",
       {In(Inquiry(), 36), In(Inquiry(), 36), In(Inquiry(), 36)},
       {{SS_ERR, 0}, {SS_ERR, 0}, {SS_COMP, 0}}},
      {"second save, counted apart from the other modes",
       R"([{"kind": "write_buffer", "mode": 7, "nth": 2, "sense_key": 3, "asc": 12}])",
       {Out(WriteBuffer(7, 0, 0, 0), {}), Out(WriteBuffer(1, 1, 0, 0), {}), Out(WriteBuffer(7, 0, 0, 0), {})},
       {{SS_COMP, 0}, {SS_COMP, 0}, {SS_ERR, 3}}},
      {"every TEST UNIT READY, key with flag bits",
       R"([{"kind": "test_unit_ready", "count": 0, "sense_key": "0x26"}])",
       {NoData(TestUnitReady()), NoData(TestUnitReady())},
       {{SS_ERR, 0x26}, {SS_ERR, 0x26}}},
      {"aborted probe", R"([{"kind": "probe_vendor", "status": 2}])", {In(ProbeVendor(), 0)}, {{SS_ABORTED, 4}}},
      {"delay only",
       R"([{"kind": "prepare_download", "fail": false, "delay_s": 0}])",
       {NoData({0xF3, 0x0F, 0x98})},
       {{SS_COMP, 0}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UseDrive(std::string(R"("faults": )") + c.faults);
    ASSERT_EQ(c.commands.size(), c.outcomes.size());
    for (std::size_t i = 0; i < c.commands.size(); ++i) {
      const Completion done = Exec(c.commands[i]);
      EXPECT_EQ(c.outcomes[i].status, done.status) << "command " << i;
      EXPECT_EQ(c.outcomes[i].sense_key, done.sense[2]) << "command " << i;
      EXPECT_EQ(c.outcomes[i].sense_key, LastTranscriptLine()["sense_key"]) << "command " << i;
      // CHECK CONDITION exactly when the command failed with sense data.
      EXPECT_EQ(c.outcomes[i].sense_key ? STATUS_CHKCOND : STATUS_GOOD, done.targ_stat) << "command " << i;
      // A failure without sense comes with the no-answer host status instead.
      if (done.status != SS_COMP && !c.outcomes[i].sense_key) {
        EXPECT_EQ(kHaStatNoAnswer, done.ha_stat);
      }
    }
  }
}

// With execute true the page is written although the command reports failure, with the fault's
// additional sense code 8 at byte 12.
TEST_F(AspiSimTest, ExecutedFaultChangesStateYetFails) {
  UseDrive(R"("faults": [{"kind": "write_page", "execute": true, "sense_key": 4, "asc": 8}])");
  const Completion write = Exec(Out(WritePage(7), Bytes(128, 0x44)));
  EXPECT_EQ(SS_ERR, write.status);
  EXPECT_EQ(8, write.sense[12]);
  EXPECT_EQ(Bytes(128, 0x44), Exec(In(ReadPage(7), 128)).data);
}

struct RefusalCase {
  const char* name;
  const char* drive;
  Command command;
  std::uint8_t status;
  std::uint8_t ha_stat;
  // With asc 0 as well, the case expects no sense data at all.
  std::uint8_t sense_key;  // 0: no sense data
  std::uint8_t asc;
};

// Every refusal is still accepted with SS_PENDING and reported through the completed SRB, and no
// data moves. A direction flag that does not fit the command, or a buffer shorter than the
// 128-byte page, fails on the adapter side with no sense data.
TEST_F(AspiSimTest, DrivesAndTheAdapterRefuseWhatTheyCannotDo) {
  const std::vector<RefusalCase> cases = {
      {"unknown opcode", "", In({0x25}, 8), SS_ERR, HASTAT_OK, 5, 0x20},
      {"unknown vendor sub-command", "", NoData({0xF3, 0x0F, 0x03}), SS_ERR, HASTAT_OK, 5, 0x20},
      {"probe rejected", R"("vendor_probe": false)", In(ProbeVendor(), 0), SS_ERR, HASTAT_OK, 5, 0x20},
      {"no vendor commands", R"("vendor_commands": false)", In(ReadDriveInfo(), 128), SS_ERR, HASTAT_OK, 5, 0x20},
      {"unsupported write buffer mode", "", Out(WriteBuffer(5, 0, 0, 0), {}), SS_ERR, HASTAT_OK, 5, 0x24},
      {"data in without the direction flag", "", NoData(Inquiry()), SS_ERR, kHaStatDataOverUnderrun, 0, 0},
      {"data out flagged in", "", In(WritePage(7), 128), SS_ERR, kHaStatDataOverUnderrun, 0, 0},
      {"buffer shorter than the data phase", "", In(ReadPage(7), 64), SS_ERR, kHaStatDataOverUnderrun, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UseDrive(c.drive);
    const Completion done = Exec(c.command);
    EXPECT_EQ(SS_PENDING, done.returned);
    EXPECT_EQ(c.status, done.status);
    EXPECT_EQ(c.ha_stat, done.ha_stat);
    EXPECT_EQ(c.sense_key, done.sense[2]);
    EXPECT_EQ(c.asc, done.sense[12]);
    EXPECT_EQ(0, LastTranscriptLine()["data_len"]);
  }
}

TEST_F(AspiSimTest, RequestsToNoDeviceAreRefusedAtOnce) {
  UseDrive("");
  // Only target 1 exists, so target 0 on adapter 0 has no device and adapter 1 does not exist;
  // both are refused in the return value itself, with no pending phase.
  const std::vector<std::pair<std::uint8_t, std::uint8_t>> cases = {{0, SS_NO_DEVICE}, {1, SS_INVALID_HA}};
  for (const auto& [ha, status] : cases) {
    SRB_ExecSCSICmd srb;
    Command command = In(Inquiry(), 36);
    FillExec(srb, ha, 0, command);
    EXPECT_EQ(status, Library().send(&srb));
    EXPECT_EQ(status, srb.SRB_Status);
  }
  SRB_ExecSCSICmd srb;
  Command command = In(Inquiry(), 36);
  FillExec(srb, 0, 1, command);
  // A length of 36 with no buffer is refused before anything is queued.
  srb.SRB_BufPointer = nullptr;
  EXPECT_EQ(kSsInvalidSrb, Library().send(&srb));
}

TEST_F(AspiSimTest, TimeoutOfZeroIsTheDefault) {
  UseDrive("");
  struct Case {
    const char* name;
    std::optional<std::uint32_t> set;
    std::uint32_t read_back;
  };
  // A timeout of 0 reads back as 120, the same as one never set; 14 is kept as given.
  const Case cases[] = {{"never set", std::nullopt, 120}, {"set to 0", 0, 120}, {"set to 14", 14, 14}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a reset so a timeout set by the previous case is gone.
    Library().reset();
    if (c.set) {
      ASSERT_EQ(SS_COMP, SetTimeout(0, 1, *c.set));
    }
    SRB_GetSetTimeouts srb{};
    srb.SRB_Cmd = SC_GETSET_TIMEOUTS;
    // SRB_DIR_IN reads the timeout; adapter 0 and lun 0 come from the zeroed SRB.
    srb.SRB_Flags = SRB_DIR_IN;
    srb.SRB_Target = 1;
    EXPECT_EQ(SS_COMP, Library().send(&srb));
    EXPECT_EQ(c.read_back, std::uint32_t{srb.SRB_Timeout});  // by value: the field is unaligned
  }
}

TEST_F(AspiSimTest, CallerTimeoutEndsTheWait) {
  UseDrive(R"("faults": [{"kind": "test_unit_ready", "fail": false, "delay_s": 600}])");
  // One half second against a 600-second delay: the layer ends the wait with the timeout host
  // status, well before AwaitCompletion's 60-second deadline.
  ASSERT_EQ(SS_COMP, SetTimeout(0, 1, 1));
  const Completion done = Exec(NoData(TestUnitReady()));
  EXPECT_EQ(SS_ERR, done.status);
  EXPECT_EQ(kHaStatCommandTimeout, done.ha_stat);
}

// Asynchronous completion.

TEST_F(AspiSimTest, ExecReturnsPendingAndResetLeavesItPending) {
  UseDrive(R"("faults": [{"kind": "test_unit_ready", "fail": false, "delay_s": 600}])");
  SRB_ExecSCSICmd srb;
  Command command = NoData(TestUnitReady());
  FillExec(srb, 0, 1, command);
  EXPECT_EQ(SS_PENDING, Library().send(&srb));
  EXPECT_EQ(SS_PENDING, LoadSrbStatus(srb.SRB_Status));
  // Reset must return without waiting out the 600-second delay; the SRB is left as SS_PENDING.
  Library().reset();  // must not wait out the delay
  EXPECT_EQ(SS_PENDING, LoadSrbStatus(srb.SRB_Status));
  EXPECT_EQ(0u, TranscriptLines().size()) << "no line for a command that never completed";
}

TEST_F(AspiSimTest, CompletesForACallerOnAnotherThread) {
  UseDrive("");
  Completion done;
  // The thread is joined before done is read, so no read races with the worker.
  std::thread worker([&done] { done = Exec(In(Inquiry(), 36)); });
  worker.join();
  EXPECT_EQ(SS_COMP, done.status);
  // The transcript marks the request sent from the std::thread with on_worker true, and the next
  // one, sent from the test's own thread, with false.
  EXPECT_EQ(true, LastTranscriptLine()["on_worker"]);
  Exec(In(Inquiry(), 36));
  EXPECT_EQ(false, LastTranscriptLine()["on_worker"]);
}

// The transcript, line by line.

TEST_F(AspiSimTest, TranscriptLinesHaveTheAgreedFormat) {
  UseDrive(R"("inquiry": {"vendor": "ZEB", "product": "DVD-RW KX-20", "revision": "D104"},
              "commit": {"unit_attentions": 1})");
  // Every entry point call gets a line and a seq counted from 0, not only exec requests;
  // support_info's result 257 is 0x0101, one adapter.
  Library().support_info();
  SRB_HAInquiry ha;
  HaInquiry(0, ha);
  std::uint8_t type;
  DeviceType(0, 1, 0, type);
  SetTimeout(0, 1, 14);
  Exec(In(Inquiry(), 36));
  Exec(NoData(Commit(0x04)));
  Exec(NoData(TestUnitReady()));
  SRB_Header unknown{};
  unknown.SRB_Cmd = 0x03;
  // An unknown SRB_Cmd is refused with SS_INVALID_CMD and logged as op "unknown" with its cmd
  // value.
  EXPECT_EQ(SS_INVALID_CMD, Library().send(&unknown));

  // The digest both zero-length commands show in their lines.
  const std::string empty_sha = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
  // flags carries SRB_Flags as sent, 8 for In and 0 for NoData; cdb is all 12 bytes in hex, with
  // 0x24 the INQUIRY length 36. The commit's one UNIT ATTENTION shows in the last exec line as
  // sense_key 6 with a status that differs from the earlier ones.
  const std::vector<std::string> expected = {
      R"({"seq":0,"op":"support_info","result":257})",
      R"({"seq":1,"op":"ha_inquiry","ha":0,"status":1})",
      R"({"seq":2,"op":"get_dev_type","ha":0,"target":1,"lun":0,"status":1,"device_type":5})",
      R"({"seq":3,"op":"set_timeouts","ha":0,"target":1,"lun":0,"timeout_half_s":14,"status":1})",
      R"({"seq":4,"op":"exec","ha":0,"target":1,"lun":0,"cdb":"120000002400000000000000","flags":8,"buf_len":36,)"
      R"("data_len":36,"data_sha256":"9f1c22c98212bfaefb0e5d2ec250a69262e7487d760bd14bc8d0114f4905fab3",)"
      R"("status":1,"sense_key":0,"on_worker":false})",
      R"({"seq":5,"op":"exec","ha":0,"target":1,"lun":0,"cdb":"f30f80040000000000000000","flags":0,"buf_len":0,)"
      R"("data_len":0,"data_sha256":")" +
          empty_sha + R"(","status":1,"sense_key":0,"on_worker":false})",
      R"({"seq":6,"op":"exec","ha":0,"target":1,"lun":0,"cdb":"000000000000000000000000","flags":0,"buf_len":0,)"
      R"("data_len":0,"data_sha256":")" +
          empty_sha + R"(","status":4,"sense_key":6,"on_worker":false})",
      R"({"seq":7,"op":"unknown","cmd":3,"status":128})",
  };
  EXPECT_EQ(expected, TranscriptLines());
}

TEST_F(AspiSimTest, TranscriptDigestCoversTheBytesSent) {
  UseDrive("");
  // Out sends the three bytes; the transcript's flags show 16 for SRB_DIR_OUT and data_len 3, and
  // data_sha256 is taken over exactly those bytes.
  Exec(Out(DownloadChunk(0, 3), Bytes{'a', 'b', 'c'}));
  const json line = LastTranscriptLine();
  EXPECT_EQ("f30f82000000000000030000", line["cdb"]);
  EXPECT_EQ(16, line["flags"]);
  EXPECT_EQ(3, line["data_len"]);
  EXPECT_EQ("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad", line["data_sha256"]);
}

}  // namespace
}  // namespace kalibrex
