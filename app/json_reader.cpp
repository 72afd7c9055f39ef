/*
 * Parses a JSON text into a JsonValue tree by recursive descent. Reader walks the text with one
 * position and skips blanks before each token. Document succeeds only when one value plus trailing
 * blanks fills the whole text. ParseJson resets the output first, and operator[] returns a shared
 * null value for a missing name, so lookups can be chained.
 */
#include "app/json_reader.h"

#include <cstdlib>

namespace kalibrex {

namespace {

// Nesting deeper than 32 levels fails the parse, which keeps the recursion bounded.
constexpr int kMaxDepth = 32;

class Reader {
 public:
  explicit Reader(const std::string& text) : text_(text) {}

  bool Document(JsonValue& value) {
    if (!Value(value, 0)) return false;
    Blanks();
    return at_ == text_.size();
  }

 private:
  void Blanks() {
    while (at_ < text_.size() && (text_[at_] == ' ' || text_[at_] == '\n' || text_[at_] == '\r' || text_[at_] == '\t'))
      ++at_;
  }

  bool Take(char c) {
    Blanks();
    if (at_ < text_.size() && text_[at_] == c) {
      ++at_;
      return true;
    }
    return false;
  }

  // Compares at the current position without skipping blanks; Value skips them before calling it.
  bool Word(const char* word) {
    std::size_t n = 0;
    while (word[n] != '\0') ++n;
    if (text_.compare(at_, n, word) != 0) return false;
    at_ += n;
    return true;
  }

  // Only code points below 0x10000 reach here, which is all four hex digits can give.
  static void PutUtf8(std::string& out, unsigned code) {
    if (code < 0x80) {
      out += static_cast<char>(code);
    } else if (code < 0x800) {
      out += static_cast<char>(0xC0 | (code >> 6));
      out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
      out += static_cast<char>(0xE0 | (code >> 12));
      out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (code & 0x3F));
    }
  }

  bool String(std::string& out) {
    if (!Take('"')) return false;
    while (at_ < text_.size()) {
      const char c = text_[at_++];
      if (c == '"') return true;
      if (c != '\\') {
        out += c;
        continue;
      }
      if (at_ >= text_.size()) return false;
      const char e = text_[at_++];
      switch (e) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          if (at_ + 4 > text_.size()) return false;
          unsigned code = 0;
          for (int i = 0; i < 4; ++i) {
            const char h = text_[at_++];
            code <<= 4;
            if (h >= '0' && h <= '9')
              code |= static_cast<unsigned>(h - '0');
            else if (h >= 'a' && h <= 'f')
              code |= static_cast<unsigned>(h - 'a' + 10);
            else if (h >= 'A' && h <= 'F')
              code |= static_cast<unsigned>(h - 'A' + 10);
            else
              return false;
          }
          // The program writes bytes outside printable ASCII as \u00XX: read them back as those bytes.
          if (code < 0x100)
            out += static_cast<char>(code);
          else
            PutUtf8(out, code);
          break;
        }
        default: return false;
      }
    }
    return false;
  }

  bool Value(JsonValue& value, int depth) {
    if (depth > kMaxDepth) return false;
    Blanks();
    if (at_ >= text_.size()) return false;
    const char c = text_[at_];
    if (c == '{') {
      ++at_;
      value.kind = JsonValue::Kind::Object;
      // An empty object or array is accepted right after its opening bracket. Otherwise members
      // follow separated by commas, and a trailing comma fails because a string or value must come
      // next.
      if (Take('}')) return true;
      do {
        std::string name;
        if (!String(name) || !Take(':')) return false;
        if (!Value(value.members[name], depth + 1)) return false;
      } while (Take(','));
      return Take('}');
    }
    if (c == '[') {
      ++at_;
      value.kind = JsonValue::Kind::Array;
      if (Take(']')) return true;
      do {
        value.items.emplace_back();
        if (!Value(value.items.back(), depth + 1)) return false;
      } while (Take(','));
      return Take(']');
    }
    if (c == '"') {
      value.kind = JsonValue::Kind::String;
      return String(value.text);
    }
    if (Word("true")) {
      value.kind = JsonValue::Kind::Bool;
      value.boolean = true;
      return true;
    }
    if (Word("false")) {
      value.kind = JsonValue::Kind::Bool;
      return true;
    }
    // null sets no kind here and leaves the value as it was constructed.
    if (Word("null")) return true;
    const char* start = text_.c_str() + at_;
    char* end = nullptr;
    // Any number strtod reads from here is accepted, and the position moves past exactly what it
    // consumed. Nothing read means the text is not JSON.
    value.number = std::strtod(start, &end);
    if (end == start) return false;
    value.kind = JsonValue::Kind::Number;
    at_ += static_cast<std::size_t>(end - start);
    return true;
  }

  // Only a reference is kept, so the text must outlive the reader, as it does for the temporary in
  // ParseJson.
  const std::string& text_;
  std::size_t at_ = 0;
};

// Never changed, so every missing lookup sees an empty value.
const JsonValue kNull;

}  // namespace

const JsonValue& JsonValue::operator[](const std::string& name) const {
  const auto found = members.find(name);
  return found == members.end() ? kNull : found->second;
}

bool ParseJson(const std::string& text, JsonValue& value) {
  value = JsonValue{};
  return Reader(text).Document(value);
}

}  // namespace kalibrex
