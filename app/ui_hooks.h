// What the drive and update code may do to the window, without knowing the window class.
#pragma once

#include <cstdint>
#include <string>

namespace kalibrex::ui {

enum class Icon { None, Information };

void ProcessMessages();
void SetStatusText(const std::string& text);
int ProgressMin();
int ProgressMax();
int ProgressPosition();
void SetProgressMin(int value);
void SetProgressMax(int value);
void SetProgressPosition(int value);
void SetProgressEnabled(bool enabled);
// `sent` of `count` chunks of the current download range are gone (0 when the range starts).
void ShowDownloadProgress(std::uint32_t sent, std::uint32_t count);
// Modal box with an OK button; an empty caption means no caption of its own.
void ShowMessage(const std::string& text, const std::string& caption = "", Icon icon = Icon::None);

}  // namespace kalibrex::ui
