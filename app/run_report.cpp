/*
 * Builds the run report as JSON text by hand and writes it to a file. The start time, mode and
 * plan are kept here from calls made during the run. RunReportJson closes the run record before
 * reading it, then adds the package identity and the digest of the firmware image, and lists one
 * object per drive. WriteRunReport hands the whole text to os::WriteFileReplacing.
 */
#include "app/run_report.h"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <span>

#include "drive/enumeration.h"
#include "frontend/run_record.h"
#include "package/package.h"
#include "platform/os/os.h"
#include "platform/sim-drive/hex.h"
#include "platform/sim-drive/sha256.h"
#include "platform/toolkit/ui_log.h"

namespace kalibrex {

namespace {

// Stays 0 when NoteRunStarted was never called, and the report then shows "1970-01-01T00:00:00Z".
std::int64_t g_started = 0;
std::string g_mode = "update";
std::string g_plan;

std::int64_t Now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::string Quote(const std::string& text) { return toolkit::JsonString(text); }

std::string Hex(const std::uint8_t* bytes, std::size_t count) { return sim_drive::ToHex({bytes, count}); }

// The address holds the adapter above its low byte and the target in it, so 0x0203 is written as
// adapter 2, target 3.
std::string DriveJson(const DriveRecord& drive) {
  std::string out = "{\"device\": " + Quote(drive.device) + ", \"adapter\": " + std::to_string(drive.address >> 8) +
                    ", \"target\": " + std::to_string(drive.address & 0xFF) + ", \"vendor\": " + Quote(drive.vendor) +
                    ", \"product\": " + Quote(drive.product) + ", \"revision_before\": " + Quote(drive.revisionBefore) +
                    ", \"revision_after\": " + Quote(drive.revisionAfter) +
                    ", \"fits\": " + (drive.queued ? "true" : "false") + ", \"image\": " + Quote(drive.image) +
                    ", \"outcome\": " + Quote(drive.outcome) + ", \"reason\": " + Quote(drive.reason);
  // A failure object appears only on failed drives. Without a captured command its fields are
  // null, but the message is still kept.
  if (drive.outcome == kOutcomeFailed) {
    const FailedCommand& failure = drive.failure;
    out += ", \"failure\": {";
    if (failure.present) {
      out += "\"opcode\": " + std::to_string(failure.cdb[0]) + ", \"cdb\": " + Quote(Hex(failure.cdb, 12)) +
             ", \"sense_key\": " + std::to_string(failure.senseKey) + ", \"asc\": " + std::to_string(failure.asc) +
             ", \"ascq\": " + std::to_string(failure.ascq) + ", ";
    } else {
      out += "\"opcode\": null, \"cdb\": null, \"sense_key\": null, \"asc\": null, \"ascq\": null, ";
    }
    out += "\"message\": " + Quote(drive.failureMessage) + "}";
  }
  return out + "}";
}

}  // namespace

void NoteRunStarted() { g_started = Now(); }
void SetReportMode(const std::string& mode) { g_mode = mode; }
void SetReportPlan(const std::string& plan) { g_plan = plan; }

std::string IsoTimeUtc(std::int64_t secondsSinceEpoch) {
  const std::time_t t = static_cast<std::time_t>(secondsSinceEpoch);
  const std::tm* utc = std::gmtime(&t);
  // An empty string when gmtime cannot convert the time; otherwise the 20-character text fits in
  // the 32-byte buffer.
  if (!utc) return std::string();
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", utc);
  return text;
}

std::string RunReportJson(std::int32_t exitCode) {
  CloseRunRecord();
  const RunRecord& record = TheRunRecord();
  // The digest covers all kImageSize bytes of the image, not only the part that was used.
  const std::string imageDigest = sim_drive::Sha256Hex(std::span<const std::uint8_t>(FirmwareImage(), kImageSize));
  std::string out =
      "{\n  \"report_version\": " + std::to_string(kReportVersion) + ",\n  \"mode\": " + Quote(g_mode) +
      ",\n  \"exit_code\": " + std::to_string(exitCode) + ",\n  \"message\": " + Quote(record.message) +
      ",\n  \"package\": {\"model\": " + Quote(PackageModelCode()) + ", \"version\": " + Quote(PackageTargetVersion()) +
      ", \"image_sha256\": " + Quote(imageDigest) + "},\n  \"started\": " + Quote(IsoTimeUtc(g_started)) +
      ",\n  \"ended\": " + Quote(IsoTimeUtc(Now())) + ",\n  \"layer_error\": " + Quote(os::LastLibraryError()) +
      ",\n  \"drives_past_capacity\": " + std::to_string(record.drivesPastCapacity) +
      ",\n  \"stopped_by_signal\": " + (record.stoppedBySignal ? "true" : "false") + ",\n  \"drives\": [";
  // Each drive after the first is preceded by a comma, and an empty list comes out as "[]".
  for (std::size_t i = 0; i < record.drives.size(); ++i) {
    out += (i == 0 ? "\n    " : ",\n    ") + DriveJson(record.drives[i]);
  }
  out += record.drives.empty() ? "]" : "\n  ]";
  // The key is left out when no plan was set.
  if (!g_plan.empty()) out += ",\n  \"plan\": " + Quote(g_plan);
  return out + "\n}\n";
}

bool WriteRunReport(const std::string& path, std::int32_t exitCode) {
  std::string error;
  if (os::WriteFileReplacing(path, RunReportJson(exitCode), error)) return true;
  std::fprintf(stderr, "kalibrex: cannot write the report %s: %s\n", path.c_str(), error.c_str());
  std::fflush(stderr);
  return false;
}

}  // namespace kalibrex
