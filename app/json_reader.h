// A small JSON reader for the files the program writes itself and reads back: the simulated layer's transcript
// lines and the run report of a rehearsal. Strict enough for those; not a general-purpose parser.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace kalibrex {

struct JsonValue {
  enum class Kind { Null, Bool, Number, String, Array, Object };
  Kind kind = Kind::Null;
  bool boolean = false;
  double number = 0;
  std::string text;
  std::vector<JsonValue> items;
  std::map<std::string, JsonValue> members;

  // The member `name` of an object, or a null value.
  const JsonValue& operator[](const std::string& name) const;
  std::int64_t Int() const { return static_cast<std::int64_t>(number); }
};

// False when `text` is not one JSON value (surrounding blanks allowed).
bool ParseJson(const std::string& text, JsonValue& value);

}  // namespace kalibrex
