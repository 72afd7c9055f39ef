// The UI log: one JSON object per line for each thing the program does to its window (KALIBREX_UI_LOG).
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <variant>
#include <vector>

namespace kalibrex::toolkit {

using LogValue = std::variant<std::string, std::int64_t, bool, std::vector<std::string>>;

// Where a back-end put one control when the form was realized, read back from the back-end's own widget, with
// the position relative to the parent (the form, or the panel that holds the control).
struct LayoutRecord {
  std::string control;
  std::string kind;  // the toolkit's kind name: "ComboBox", "Panel", "GlyphButton", "Button", "Edit"...
  std::string parent;
  int left = 0, top = 0, width = 0, height = 0;
  std::string caption;
  std::string font;  // the family the widget draws with
  int fontHeight = 0;
  bool bold = false;
  bool enabled = true;
  bool visible = true;
};

class UiLog {
 public:
  static UiLog& Instance();
  // Opens (appends to) the file; an empty path turns the log off.
  void Open(const std::string& path);
  void Close();
  bool IsOpen() const { return file_ != nullptr; }

  void Set(const std::string& control, const char* property, const LogValue& value);
  void AddItem(const std::string& control, const std::string& value);
  void MessageBox(const std::string& text, const std::string& caption, const char* icon);
  void Layout(const LayoutRecord& record);
  // An event with no more than its name and, optionally, a control ("terminate", "click", "exception"...).
  void Event(const char* event, const std::string& control = "", const std::string& text = "");

 private:
  void Write(const std::string& body);
  std::FILE* file_ = nullptr;
  std::uint64_t startMs_ = 0;
};

std::string JsonString(const std::string& text);

}  // namespace kalibrex::toolkit
