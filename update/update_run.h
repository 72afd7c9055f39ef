// The update run behind the Update button: every queued drive is patched, checked, flashed by its family's flow,
// waited for and refreshed; any failure ends the run and the program.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace kalibrex {

extern std::uint8_t RunTotal;
extern std::uint8_t RunIndex;
// The drive being updated showed its boot code at discovery: no page patch, family letter or variant checks.
extern bool CurrentDriveShowsBootCode;

// No queued drive, or no container segment for the drive (the blank at the end belongs to the text).
inline constexpr const char* kNoMatchMessage = "The device does not match with this FW !!! ";
// The package's model code belongs to no family, so no download flow can flash it.
inline constexpr const char* kUnsupportedModelMessage = "Not support this Model!\nPlease contact your vendor!";

// How a failure ends the run.
struct RunEnding {
  std::optional<std::string> message = std::nullopt;
  std::optional<std::int32_t> exitCode = std::nullopt;
  bool closeWindow = false;
  bool restoreSystemMenu = false;
  std::string caption = std::string();
  bool informationIcon = false;
};

// Sets the exit code, shows the message, closes the window and gives the system menu back if asked, then ends
// the program. The caller returns at once: nothing more is sent to any drive.
void EndRun(const RunEnding& ending);

// The two fatal errors of a download: "Error 911!" (999) and "Error 972!!!" (259).
void AbortError911();
void AbortError972();

// The run (the Update button's click). A second run never starts while one is going on.
void RunUpdate();
bool UpdateRunActive();

// After a flash: wait until TEST UNIT READY stops answering UNIT ATTENTION.
void ReloadWait();

void ResetUpdateRunState();

}  // namespace kalibrex
