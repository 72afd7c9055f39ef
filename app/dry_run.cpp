/*
 * Predicts an update without writing to a drive. Discovery runs behind a reading transport whose
 * observer records each drive's answers per command kind, and TwinScenario turns these and the
 * ASPI bus layout into a JSON scenario. This same program is then started as a child with
 * --rehearse on the simulated layer against that scenario. The child's report gives predicted
 * outcomes and the exit code, and its transcript, summarised into DrivePlan ranges and steps,
 * gives what would be sent.
 */
#include "app/dry_run.h"

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "app/json_reader.h"
#include "app/run_report.h"
#include "app/startup.h"
#include "drive/aspi_transport.h"
#include "drive/command.h"
#include "drive/enumeration.h"
#include "drive/reading_transport.h"
#include "frontend/exit_codes.h"
#include "frontend/run_record.h"
#include "frontend/run_state.h"
#include "package/package.h"
#include "platform/os/os.h"
#include "platform/sim-drive/hex.h"
#include "platform/toolkit/ui_log.h"
#include "update/discovery.h"

namespace kalibrex {

namespace {

// One answer of a drive to a reading command, as the capture saw it.
struct Answer {
  bool succeeded = false;
  std::vector<std::uint8_t> data;
  // Holds whatever SenseData contained after the command, copied whether it succeeded or not.
  // FaultJson reads it only when its first byte looks like fixed-format sense.
  std::uint8_t sense[kSenseDataSize] = {};
};

// Every answer of one drive, per kind of command (the kinds of the simulated drive's faults), in order.
using CapturedDrive = std::map<std::string, std::vector<Answer>>;

// Only the kinds named here are recorded; any other command gives an empty string and the capture
// drops it. Matching uses the first one or three CDB bytes.
std::string KindOf(const CommandRequest& block) {
  const std::uint8_t* cdb = block.cdb;
  if (cdb[0] == 0x12) return "inquiry";
  if (cdb[0] == 0x00) return "test_unit_ready";
  if (cdb[0] == 0xF3 && cdb[1] == 0x0E && cdb[2] == 0x02) return "read_drive_info";
  if (cdb[0] == 0xF3 && cdb[1] == 0x0F && cdb[2] == 0x00) return "probe_vendor";
  if (cdb[0] == 0xF3 && cdb[1] == 0x0F && cdb[2] == 0x02) return "read_page";
  return std::string();
}

std::string Hex(const std::uint8_t* bytes, std::size_t count) { return sim_drive::ToHex({bytes, count}); }

std::string Quote(const std::string& text) { return toolkit::JsonString(text); }

// The first answer of a kind that succeeded, as raw bytes; empty when none did.
std::string FirstData(const CapturedDrive& drive, const std::string& kind) {
  const auto found = drive.find(kind);
  if (found == drive.end()) return std::string();
  // Later successful answers of the same kind are ignored, so the twin repeats what the drive
  // first returned.
  for (const Answer& answer : found->second) {
    if (answer.succeeded) return Hex(answer.data.data(), answer.data.size());
  }
  return std::string();
}

// nth counts from 1 within the kind's answers. count is 1 for a single failure and 0 for a kind
// that never succeeded, as FaultsJson writes them. Sense key, ASC and ASCQ come from sense bytes
// 2, 12 and 13.
std::string FaultJson(const std::string& kind, std::size_t nth, std::size_t count, const Answer& answer) {
  std::string out =
      "{\"kind\": " + Quote(kind) + ", \"nth\": " + std::to_string(nth) + ", \"count\": " + std::to_string(count);
  // Fixed-format sense starts with 0x70 (or 0x71); without it the drive gave none.
  if ((answer.sense[0] & 0x7E) == 0x70) {
    out += ", \"sense_key\": " + std::to_string(answer.sense[2]) + ", \"asc\": " + std::to_string(answer.sense[12]) +
           ", \"ascq\": " + std::to_string(answer.sense[13]);
  } else {
    out += ", \"sense\": false";
  }
  return out + "}";
}

// A failed answer stays a failure at the same place in the drive's sequence; a kind that never succeeded
// fails from then on.
std::string FaultsJson(const CapturedDrive& drive) {
  std::string out;
  for (const auto& [kind, answers] : drive) {
    bool anySucceeded = false;
    for (const Answer& answer : answers) anySucceeded = anySucceeded || answer.succeeded;
    // Example: a kind whose answers are failed, failed gives one fault, nth 1, count 0, built from
    // the first answer. A kind answered succeeded, failed, succeeded gives one fault, nth 2, count
    // 1. Kinds come out in the map's alphabetical order.
    if (!anySucceeded && !answers.empty()) {
      out += (out.empty() ? "" : ", ") + FaultJson(kind, 1, 0, answers.front());
      continue;
    }
    for (std::size_t i = 0; i < answers.size(); ++i) {
      if (!answers[i].succeeded) out += (out.empty() ? "" : ", ") + FaultJson(kind, i + 1, 1, answers[i]);
    }
  }
  return "[" + out + "]";
}

// The scenario of the simulated layer that answers as the drives did: the bus as the layer showed it, each
// drive's INQUIRY, drive information and page 7 as read, its failures where they came, and a flash that takes
// the package and reports its version.
std::string TwinScenario(const std::map<std::uint32_t, CapturedDrive>& captured) {
  std::string out = "{\n  \"comment\": " +
                    Quote("a twin of the drives, captured by kalibrex --dry-run for the package " + PackageModelCode() +
                          " " + PackageTargetVersion()) +
                    ",\n";
  // Without the layer's entry points the twin has no adapters at all.
  if (!GetASPI32SupportInfoEntry || !SendASPI32CommandEntry) return out + "  \"adapters\": []\n}\n";
  const std::uint32_t support = GetASPI32SupportInfoEntry();
  // The low byte of the support word is the adapter count and the next byte the status, e.g.
  // 0x0102 gives two adapters and status 1.
  const unsigned adapterCount = support & 0xFF;
  out += "  \"support_status\": " + std::to_string((support >> 8) & 0xFF) + ",\n  \"adapters\": [";
  // Every device's commit reports the first four characters of the package's target version as its
  // revision after. An empty version leaves revision_after out.
  const std::string version = PackageTargetVersion().substr(0, 4);
  for (unsigned adapter = 0; adapter < adapterCount; ++adapter) {
    aspi::SRB_HAInquiry inquiry;
    std::memset(&inquiry, 0, sizeof inquiry);
    inquiry.SRB_Cmd = aspi::SC_HA_INQUIRY;
    inquiry.SRB_HaId = static_cast<std::uint8_t>(adapter);
    // An adapter that does not answer its inquiry is written with max_targets 8 and
    // answers_inquiry false, but its targets are still probed.
    const bool answers = SendASPI32CommandEntry(&inquiry) == aspi::SS_COMP;
    out += std::string(adapter == 0 ? "\n" : ",\n") +
           "    {\"max_targets\": " + std::to_string(answers ? inquiry.HA_Unique[3] : 8) +
           ", \"answers_inquiry\": " + (answers ? "true" : "false") + ", \"devices\": [";
    bool first = true;
    // Every target below MaxTargets that the layer gives a device type for is written, even one
    // discovery never captured. Only captured ones carry inquiry, drive_info, page7 and faults.
    // The type keeps its low five bits.
    for (unsigned target = 0; target < MaxTargets; ++target) {
      aspi::SRB_GDEVBlock device;
      std::memset(&device, 0, sizeof device);
      device.SRB_Cmd = aspi::SC_GET_DEV_TYPE;
      device.SRB_HaId = static_cast<std::uint8_t>(adapter);
      device.SRB_Target = static_cast<std::uint8_t>(target);
      if (SendASPI32CommandEntry(&device) != aspi::SS_COMP) continue;
      out += std::string(first ? "\n" : ",\n") + "      {\"target\": " + std::to_string(target) +
             ", \"device_type\": " + std::to_string(device.SRB_DeviceType & 0x1F);
      first = false;
      // captured is keyed by the request's target field, looked up here as adapter * 256 + target,
      // e.g. adapter 1 target 3 is 259. The transcript plans and the child's report use the same
      // key.
      const auto found = captured.find(adapter * 256 + target);
      if (found != captured.end()) {
        const CapturedDrive& drive = found->second;
        if (const std::string raw = FirstData(drive, "inquiry"); !raw.empty()) {
          out += ",\n       \"inquiry\": {\"raw\": " + Quote(raw) + "}";
        }
        if (const std::string raw = FirstData(drive, "read_drive_info"); !raw.empty()) {
          out += ",\n       \"drive_info\": {\"raw\": " + Quote(raw) + "}";
        }
        if (const std::string raw = FirstData(drive, "read_page"); !raw.empty()) {
          out += ",\n       \"page7\": {\"raw\": " + Quote(raw) + "}";
        }
        out += ",\n       \"faults\": " + FaultsJson(drive);
      }
      out += ",\n       \"commit\": {\"result\": \"success\"" +
             (version.empty() ? std::string() : ", \"revision_after\": " + Quote(version)) + "}}";
    }
    out += first ? "]}" : "\n    ]}";
  }
  return out + (adapterCount == 0 ? "]\n}\n" : "\n  ]\n}\n");
}

// A file that cannot be opened reads as an empty string. ParseJson then rejects it, and the
// transcript loop sees no lines.
std::string ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Reads up to digits hex characters from position from, stopping early at the string's end.
// Positions count hex characters, so position 8 is CDB byte 4; "00001000" read there gives 0x1000.
// Only digits and lowercase letters are converted.
std::uint32_t HexField(const std::string& cdb, std::size_t from, std::size_t digits) {
  std::uint32_t value = 0;
  for (std::size_t i = from; i < from + digits && i < cdb.size(); ++i) {
    const char c = cdb[i];
    value = value * 16 + static_cast<std::uint32_t>(c >= 'a' ? c - 'a' + 10 : c - '0');
  }
  return value;
}

std::string HexNumber(std::uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%06x", value);
  return text;
}

// What the rehearsal sent one drive: commands, bytes, and the download ranges between its commits.
struct DrivePlan {
  std::uint32_t commands = 0;
  std::uint64_t bytesOut = 0;
  std::string steps;
  // inRange marks an open run of chunks from rangeStart to rangeEnd, which is one past the last
  // byte.
  bool inRange = false;
  std::uint32_t rangeStart = 0;
  std::uint32_t rangeEnd = 0;
  std::uint32_t rangeChunks = 0;

  void CloseRange() {
    if (!inRange) return;
    steps += (steps.empty() ? "" : ", ") + HexNumber(rangeStart) + ".." + HexNumber(rangeEnd) + " in " +
             std::to_string(rangeChunks) + " chunk(s)";
    inRange = false;
  }
  // A chunk that starts where the open range ends extends it; any other chunk opens a new range.
  // Example: 0x0 length 0x800, then 0x800 length 0x800, gives "0x000000..0x001000 in 2 chunk(s)".
  // A later chunk at 0x0 starts a second range.
  void Chunk(std::uint32_t offset, std::uint32_t length) {
    if (inRange && offset == rangeEnd) {
      rangeEnd += length;
      ++rangeChunks;
      return;
    }
    CloseRange();
    inRange = true;
    rangeStart = offset;
    rangeEnd = offset + length;
    rangeChunks = 1;
  }
  // A step closes the open range first, so steps and ranges stay in the order they were sent.
  void Step(const std::string& text) {
    CloseRange();
    steps += (steps.empty() ? "" : ", ") + text;
  }
};

std::map<std::uint32_t, DrivePlan> PlansFromTranscript(const std::string& path) {
  std::map<std::uint32_t, DrivePlan> plans;
  std::istringstream lines(ReadWholeFile(path));
  std::string line;
  while (std::getline(lines, line)) {
    JsonValue entry;
    if (!ParseJson(line, entry) || entry["op"].text != "exec") continue;
    DrivePlan& plan = plans[static_cast<std::uint32_t>(entry["ha"].Int() * 256 + entry["target"].Int())];
    ++plan.commands;
    // bytesOut counts the data length of every outgoing command, chunks and steps alike.
    if (entry["flags"].Int() & aspi::SRB_DIR_OUT) plan.bytesOut += static_cast<std::uint64_t>(entry["data_len"].Int());
    const std::string& cdb = entry["cdb"].text;
    if (cdb.rfind("f30f82", 0) == 0) {
      // For this form the offset is hex characters 8 to 15 (CDB bytes 4 to 7) and the length
      // characters 16 to 19 (bytes 8 and 9). For the 3b06 form they are characters 6 to 11 (bytes
      // 3 to 5) and 14 to 17 (bytes 7 and 8).
      plan.Chunk(HexField(cdb, 8, 8), HexField(cdb, 16, 4));
    } else if (cdb.rfind("3b06", 0) == 0) {
      plan.Chunk(HexField(cdb, 6, 6), HexField(cdb, 14, 4));
    } else if (cdb.rfind("f30f80", 0) == 0) {
      plan.Step("commit " + cdb.substr(6, 2));
    } else if (cdb.rfind("3b07", 0) == 0) {
      plan.Step("WRITE BUFFER save");
    } else if (cdb.rfind("3b01", 0) == 0) {
      plan.Step("WRITE BUFFER open");
    } else if (cdb.rfind("f30f98", 0) == 0) {
      plan.Step("prepare");
    } else if (cdb.rfind("f30f01", 0) == 0) {
      plan.Step("page 7 write");
    }
  }
  // Each drive's last range is still open after the final line and is closed here.
  for (auto& [address, plan] : plans) plan.CloseRange();
  return plans;
}

std::string PredictedOutcome(const std::string& outcome) {
  if (outcome == kOutcomeUpdated) return "would be updated";
  if (outcome == kOutcomeFailed) return "would fail";
  if (outcome == kOutcomeNotFitting) return "does not fit";
  if (outcome == kOutcomeNotReached) return "would not be reached";
  return "would be skipped";
}

std::int32_t EndDryRun(const std::string& why) {
  TheRunRecord().message = why;
  std::fprintf(stderr, "kalibrex: %s\n", why.c_str());
  std::fflush(stderr);
  // Every early ending shares the exit code for no fitting drive and leaves why in the run record.
  return kExitNothingFits;
}

}  // namespace

std::int32_t RunDryRun(const ProgramOptions& options) {
  // Checked first, so nothing is captured while another copy may be writing.
  if (os::FindAndActivateRunningCopy(kApplicationTitle)) {
    return EndDryRun("another copy of the program is running and may be writing to drives: no dry run");
  }
  const std::string program = os::ExecutablePath();
  if (program.empty()) return EndDryRun("the program cannot find its own file to rehearse with: no dry run");
  if (os::SimulatedLayerPath().empty()) {
    return EndDryRun("no simulated drive layer to rehearse on (libaspi-sim.so, or sim\\wnaspi32.dll on Windows)");
  }

  // The capture: discovery looking only, through a transport that lets nothing but reading commands pass.
  std::map<std::uint32_t, CapturedDrive> captured;
  // Commands not sent or of an unrecorded kind are ignored. Data is copied from TransferBuffer
  // only for a successful inbound command, transferLength bytes long, while sense is copied for
  // every recorded one.
  ReadingTransport reading(TheAspiTransport(), [&captured](const CommandRequest& block, bool sent, bool succeeded) {
    const std::string kind = KindOf(block);
    if (!sent || kind.empty()) return;
    Answer answer;
    answer.succeeded = succeeded;
    if (succeeded && block.direction == Direction::In) {
      answer.data.assign(TransferBuffer, TransferBuffer + block.transferLength);
    }
    std::memcpy(answer.sense, SenseData, sizeof answer.sense);
    captured[block.target][kind].push_back(std::move(answer));
  });
  InstallTransport(&reading);
  DiscoveryLooksOnly = true;
  RunDiscovery();
  InstallTransport(nullptr);
  // TwinScenario queries the layer directly, so it must run before ReleaseAspiLibrary.
  const std::string twin = TwinScenario(captured);
  ReleaseAspiLibrary();
  // The capture's record is copied out here and put back after the rehearsal as the base the
  // predictions are laid over.
  const RunRecord capture = TheRunRecord();

  const std::string workDirectory = os::MakeTemporaryDirectory();
  if (workDirectory.empty()) return EndDryRun("no temporary directory for the rehearsal: no dry run");
  const std::filesystem::path work(workDirectory);
  const std::string twinPath = options.twinPath.empty() ? (work / "twin.json").string() : options.twinPath;
  std::string error;
  if (!os::WriteFileReplacing(twinPath, twin, error)) {
    std::error_code ignored;
    // On failure the work directory is removed before ending, so no temporary files stay behind.
    std::filesystem::remove_all(work, ignored);
    return EndDryRun("cannot write the twin " + twinPath + ": " + error);
  }
  const std::string kept = os::Environment("KALIBREX_REHEARSAL_TRANSCRIPT");
  // KALIBREX_REHEARSAL_TRANSCRIPT puts the transcript at a chosen path. The removal of the work
  // directory below does not reach it unless it lies inside.
  const std::string transcript = kept.empty() ? (work / "rehearsal.jsonl").string() : kept;
  std::error_code ignored;
  // Removed first, so the plans come only from lines this rehearsal writes.
  std::filesystem::remove(transcript, ignored);
  const std::string reportPath = (work / "rehearsal-report.json").string();

  // The rehearsal: this program, as a child, running the whole update silently on the simulated layer.
  const int status =
      os::RunProgramAndWait(program, {"--rehearse", "--report", reportPath},
                            {"KALIBREX_SIM_SCENARIO=" + twinPath, "KALIBREX_SIM_TRANSCRIPT=" + transcript,
                             "KALIBREX_UI=headless", "KALIBREX_UI_LOG="});
  // The child's status appears only in the failure message. The prediction rests on its report,
  // which must parse and hold a numeric exit_code.
  JsonValue report;
  const bool reported =
      ParseJson(ReadWholeFile(reportPath), report) && report["exit_code"].kind == JsonValue::Kind::Number;
  const std::map<std::uint32_t, DrivePlan> plans = PlansFromTranscript(transcript);
  std::filesystem::remove_all(work, ignored);
  if (!reported) {
    return EndDryRun("the rehearsal did not end normally (status " + std::to_string(status) +
                     "): no prediction; the simulated layer to rehearse on is " + os::SimulatedLayerPath());
  }

  // The plan, per drive, in the order the drives were found.
  RunRecord& record = TheRunRecord();
  record = capture;
  std::map<std::uint32_t, const JsonValue*> predicted;
  // Report entries are keyed by address like the capture. The pointers refer into report, which
  // lives until the function returns.
  for (const JsonValue& drive : report["drives"].items) {
    predicted[static_cast<std::uint32_t>(drive["adapter"].Int() * 256 + drive["target"].Int())] = &drive;
  }
  std::string planText;
  for (DriveRecord& drive : record.drives) {
    const auto found = predicted.find(drive.address);
    // A drive missing from the report gets an empty value, whose lookups all return the empty null
    // value. It therefore keeps the outcome from the capture and has no image or revision after.
    const JsonValue& guess = found != predicted.end() ? *found->second : JsonValue{};
    drive.outcome = guess["outcome"].text.empty() ? drive.outcome : guess["outcome"].text;
    drive.image = guess["image"].text;
    drive.revisionAfter = guess["revision_after"].text;
    std::string line = drive.device + ": " +
                       (drive.answered ? drive.vendor + " | " + drive.product + " | " + drive.revisionBefore
                                       : std::string("(no INQUIRY answer)")) +
                       ": " + PredictedOutcome(drive.outcome);
    if (!drive.image.empty()) line += " with the " + drive.image;
    if (!drive.revisionAfter.empty()) line += ", revision " + drive.revisionBefore + " -> " + drive.revisionAfter;
    if (drive.outcome == kOutcomeNotFitting && !drive.reason.empty()) line += ": " + drive.reason;
    const auto sent = plans.find(drive.address);
    if (sent != plans.end() && drive.queued) {
      line += "\n  sends " + std::to_string(sent->second.commands) + " command(s), " +
              std::to_string(sent->second.bytesOut) + " byte(s) to the drive" +
              (sent->second.steps.empty() ? std::string() : ": " + sent->second.steps);
    }
    if (drive.outcome == kOutcomeFailed) {
      line += "\n  fails on: " + guess["failure"]["message"].text;
    }
    planText += line + "\n";
  }
  // The predicted exit code becomes ExitCode and the return value, and the plan text reaches the
  // report through SetReportPlan.
  const auto exitCode = static_cast<std::int32_t>(report["exit_code"].Int());
  record.message = report["message"].text;
  planText += "predicted ending: exit code " + std::to_string(exitCode) +
              (record.message.empty() ? std::string() : ", \"" + record.message + "\"") + "\n";
  std::fputs(
      ("dry run: nothing was written to any drive; the update was rehearsed against a twin of the drives\n" + planText)
          .c_str(),
      stdout);
  std::fflush(stdout);
  SetReportPlan(planText);
  ExitCode = exitCode;
  return exitCode;
}

}  // namespace kalibrex
