/*
 * Writes the UI log as JSON lines. Each public call builds the members of one object, and Write
 * adds "t_ms", the milliseconds since Open, and flushes the line at once. While no file is open
 * (before Open, after Close, or after a failed fopen) every record is dropped. JsonString quotes
 * all text, control names and captions included.
 */
#include "platform/toolkit/ui_log.h"

#include <cstdio>

#include "platform/os/os.h"

namespace kalibrex::toolkit {

UiLog& UiLog::Instance() {
  // A function-local static, made on first use and shared by every caller.
  static UiLog log;
  return log;
}

std::string JsonString(const std::string& text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c >= 0x7F) {
          // Drive answers may hold any byte; keep the line valid JSON and the byte recoverable.
          char escaped[8];
          std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
          out += escaped;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

namespace {

std::string JsonValue(const LogValue& value) {
  if (const auto* s = std::get_if<std::string>(&value)) return JsonString(*s);
  if (const auto* n = std::get_if<std::int64_t>(&value)) return std::to_string(*n);
  if (const auto* b = std::get_if<bool>(&value)) return *b ? "true" : "false";
  // With string, number and bool ruled out, only the string list is left. An empty list gives [].
  std::string out = "[";
  const auto& list = std::get<std::vector<std::string>>(value);
  for (std::size_t i = 0; i < list.size(); ++i) out += (i ? "," : "") + JsonString(list[i]);
  return out + "]";
}

}  // namespace

void UiLog::Open(const std::string& path) {
  // Closing first means a second Open releases the old file. An empty path then leaves the log
  // off.
  Close();
  if (path.empty()) return;
  // If fopen fails, file_ stays null and the log stays off.
  file_ = std::fopen(path.c_str(), "ab");  // one "\n" per line on every system
  startMs_ = os::NowMs();
}

void UiLog::Close() {
  if (file_) std::fclose(file_);
  file_ = nullptr;
}

void UiLog::Write(const std::string& body) {
  if (!file_) return;
  // Times are counted from the last Open.
  const std::uint64_t t = os::NowMs() - startMs_;
  std::fprintf(file_, "{\"t_ms\":%llu,%s}\n", static_cast<unsigned long long>(t), body.c_str());
  std::fflush(file_);
}

void UiLog::Set(const std::string& control, const char* property, const LogValue& value) {
  Write("\"event\":\"set\",\"control\":" + JsonString(control) + ",\"property\":" + JsonString(property) +
        ",\"value\":" + JsonValue(value));
}

void UiLog::AddItem(const std::string& control, const std::string& value) {
  Write("\"event\":\"add_item\",\"control\":" + JsonString(control) + ",\"value\":" + JsonString(value));
}

void UiLog::MessageBox(const std::string& text, const std::string& caption, const char* icon) {
  Write("\"event\":\"message_box\",\"text\":" + JsonString(text) + ",\"caption\":" + JsonString(caption) +
        ",\"icon\":" + JsonString(icon));
}

void UiLog::Layout(const LayoutRecord& r) {
  auto number = [](int value) { return std::to_string(value); };
  auto flag = [](bool value) { return std::string(value ? "true" : "false"); };
  Write("\"event\":\"layout\",\"control\":" + JsonString(r.control) + ",\"kind\":" + JsonString(r.kind) +
        ",\"parent\":" + JsonString(r.parent) + ",\"left\":" + number(r.left) + ",\"top\":" + number(r.top) +
        ",\"width\":" + number(r.width) + ",\"height\":" + number(r.height) + ",\"caption\":" + JsonString(r.caption) +
        ",\"font\":" + JsonString(r.font) + ",\"font_height\":" + number(r.fontHeight) + ",\"bold\":" + flag(r.bold) +
        ",\"enabled\":" + flag(r.enabled) + ",\"visible\":" + flag(r.visible));
}

void UiLog::Event(const char* event, const std::string& control, const std::string& text) {
  std::string body = "\"event\":" + JsonString(event);
  // An empty control or text is left out of the object instead of being written as "".
  if (!control.empty()) body += ",\"control\":" + JsonString(control);
  if (!text.empty()) body += ",\"text\":" + JsonString(text);
  Write(body);
}

}  // namespace kalibrex::toolkit
