// The "--" options beside the slash switches, the reading-only transport, and the JSON the program reads back.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/command_line.h"
#include "app/json_reader.h"
#include "drive/reading_transport.h"

namespace kalibrex {
namespace {

// Each case gives argv as the program receives it and the expected split: which entries stay
// behind as switches for the slash-switch parser, the paths taken by --report and --twin, the two
// flags, and the error text. An option's file name is consumed even when it looks like a switch,
// so "--report /s /lfo" keeps only "/lfo".
TEST(ProgramOptions, ParsesOptionsAndLeavesTheSwitches) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::string> switches;
    std::string report, twin, error;
    bool list, dryRun;
  };
  // The cases pin these rules: args[0] is never read as an option, "--list=1" is unknown rather
  // than a value form, an empty name after --twin counts as missing, and --twin without --dry-run
  // is an error.
  const std::vector<Case> cases = {
      {"switches only", {"prog", "/s", "/LFO", "-s"}, {"prog", "/s", "/LFO", "-s"}, "", "", "", false, false},
      {"the report's file is no switch",
       {"prog", "--report", "/s", "/lfo"},
       {"prog", "/lfo"},
       "/s",
       "",
       "",
       false,
       false},
      {"list", {"prog", "--list", "/s"}, {"prog", "/s"}, "", "", "", true, false},
      {"dry run with its twin", {"prog", "--dry-run", "--twin", "t.json"}, {"prog"}, "", "t.json", "", false, true},
      {"args[0] is the program whatever it looks like", {"--help"}, {"--help"}, "", "", "", false, false},
      {"unknown", {"prog", "--frob"}, {"prog"}, "", "", "unknown option --frob", false, false},
      {"a look-alike with a value", {"prog", "--list=1"}, {"prog"}, "", "", "unknown option --list=1", false, false},
      {"missing file", {"prog", "--report"}, {"prog"}, "", "", "--report needs a file name", false, false},
      {"empty file", {"prog", "--twin", "", "--dry-run"}, {"prog"}, "", "", "--twin needs a file name", false, false},
      {"twin alone", {"prog", "--twin", "t"}, {"prog"}, "", "t", "--twin goes with --dry-run", false, false},
      {"list and dry run",
       {"prog", "--list", "--dry-run"},
       {"prog"},
       "",
       "",
       "--list and --dry-run cannot be combined",
       true,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ProgramOptions options = ParseProgramOptions(c.args);
    EXPECT_EQ(c.error, options.error);
    // When an error is expected only its message is compared, so the other expected fields of such
    // a case go unchecked.
    if (!c.error.empty()) continue;
    EXPECT_EQ(c.switches, options.switches);
    EXPECT_EQ(c.report, options.reportPath);
    EXPECT_EQ(c.twin, options.twinPath);
    EXPECT_EQ(c.list, options.list);
    EXPECT_EQ(c.dryRun, options.dryRun);
  }
}

// A block passes only when its opcode, and for 0xF3 the sub-codes after it, are among the reading
// commands and its direction does not send data. A known reading opcode with Direction::Out is
// refused, and so is the unlisted 0xF3 0x0E 0x03.
TEST(ReadingTransport, LetsOnlyReadingCommandsPass) {
  struct Case {
    std::vector<std::uint8_t> cdb;
    Direction direction;
    bool reads;
  };
  const std::vector<Case> cases = {
      {{0x12, 0, 0, 0, 36}, Direction::In, true},               // INQUIRY
      {{0x00}, Direction::None, true},                          // TEST UNIT READY
      {{0xF3, 0x0E, 0x02}, Direction::In, true},                // ReadDriveInfo
      {{0xF3, 0x0F, 0x00}, Direction::In, true},                // ProbeVendorSupport
      {{0xF3, 0x0F, 0x02, 0, 0, 0, 7}, Direction::In, true},    // ReadParameterPage
      {{0xF3, 0x0F, 0x01, 0, 0, 0, 7}, Direction::Out, false},  // WriteParameterPage
      {{0xF3, 0x0F, 0x80, 0x04}, Direction::None, false},       // CommitFirmware
      {{0xF3, 0x0F, 0x82}, Direction::Out, false},              // DownloadChunk
      {{0xF3, 0x0F, 0x98}, Direction::None, false},             // PrepareDownload
      {{0x3B, 0x06}, Direction::Out, false},                    // WRITE BUFFER
      {{0x12, 0, 0, 0, 36}, Direction::Out, false},             // a reading opcode sending data
      {{0xF3, 0x0E, 0x03}, Direction::In, false},
  };
  for (const Case& c : cases) {
    // Value-initialised so that CDB bytes beyond those a case lists stay zero.
    CommandRequest block{};
    for (std::size_t i = 0; i < c.cdb.size(); ++i) block.cdb[i] = c.cdb[i];
    block.direction = c.direction;
    // The opcode is printed as an int so a failure shows a number, not a raw character.
    EXPECT_EQ(c.reads, IsReadingCommand(block)) << "opcode " << int(c.cdb[0]);
  }
}

// One document holds each kind of value, escapes inside strings and a nested object, and each is
// read back through operator[].
TEST(JsonReader, ReadsWhatTheProgramWrites) {
  JsonValue value;
  ASSERT_TRUE(ParseJson(R"({"seq":3,"op":"exec","cdb":"12","ok":true,"none":null,"list":[1,-2.5,"a\nb\u001b"],
                           "inner":{"x":"\"q\""}})",
                        value));
  EXPECT_EQ(3, value["seq"].Int());
  EXPECT_EQ("exec", value["op"].text);
  EXPECT_TRUE(value["ok"].boolean);
  EXPECT_EQ(JsonValue::Kind::Null, value["none"].kind);
  ASSERT_EQ(3u, value["list"].items.size());
  EXPECT_EQ(-2.5, value["list"].items[1].number);
  EXPECT_EQ(std::string("a\nb\x1b"), value["list"].items[2].text);
  EXPECT_EQ("\"q\"", value["inner"]["x"].text);
  // A missing key yields a Null value, and indexing that again still yields Null, so chained
  // lookups need no checks in between.
  EXPECT_EQ(JsonValue::Kind::Null, value["missing"]["deeper"].kind);
}

// Each text must be refused: empty input, unclosed brackets or strings, a missing value or colon,
// a trailing comma, two values in a row, a partial literal and an unknown escape. The 100-deep
// nesting is refused even though its brackets balance.
TEST(JsonReader, RefusesWhatIsNotOneValue) {
  const std::vector<std::string> bad = {
      "",      "{",   "{\"a\":}",  "[1,]",    "\"open",
      "{} {}", "tru", "{\"a\" 1}", "\"\\q\"", std::string(100, '[') + std::string(100, ']')};
  for (const std::string& text : bad) {
    JsonValue value;
    // The text is streamed so a failure shows which input was accepted.
    EXPECT_FALSE(ParseJson(text, value)) << text;
  }
}

}  // namespace
}  // namespace kalibrex
