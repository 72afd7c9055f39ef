// The run report (--report FILE): one JSON object written at every ending, through an exclusive temporary file
// renamed over FILE. The schema is in docs/report.md.
#pragma once

#include <cstdint>
#include <string>

namespace kalibrex {

inline constexpr int kReportVersion = 1;

// The time of the start, as the report's "started" (ISO 8601, UTC).
void NoteRunStarted();
// "update", "list", "dry-run" or "rehearsal".
void SetReportMode(const std::string& mode);
// Text for the report's "plan" (the dry run's plan, one line per entry); empty: none.
void SetReportPlan(const std::string& plan);

// The report as it stands now, ending with `exitCode`.
std::string RunReportJson(std::int32_t exitCode);
// Writes it to `path`; a failure is said on stderr, and the exit code is left as it is.
bool WriteRunReport(const std::string& path, std::int32_t exitCode);

std::string IsoTimeUtc(std::int64_t secondsSinceEpoch);

}  // namespace kalibrex
