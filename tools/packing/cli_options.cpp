/*
 * Parses the words of a command line against a table of known options: options that do not take a
 * value get the empty string and the others get theirs. Every other word is kept in order as
 * positional. Two helpers read numbers and six-byte triplets from text.
 */
#include "tools/packing/cli_options.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdio>

namespace kalibrex::pack {

bool CommandLine::Parse(std::span<const std::string> args, std::span<const OptionInfo> known, std::string& problem) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // Words without a leading "--" are positional, and so is "--" alone; so are single-dash words
    // such as "-x".
    if (arg.rfind("--", 0) != 0 || arg.size() == 2) {
      positional_.push_back(arg);
      continue;
    }
    const std::size_t equals = arg.find('=');
    // The name ends at the first '=': "--a=b=c" gives name "a" and value "b=c".
    const std::string name = arg.substr(2, equals == std::string::npos ? std::string::npos : equals - 2);
    const auto option = std::find_if(known.begin(), known.end(), [&](const OptionInfo& o) { return name == o.name; });
    if (option == known.end()) {
      problem = "unknown option --" + name;
      return false;
    }
    if (Has(name)) {
      problem = "option --" + name + " given twice";
      return false;
    }
    if (!option->takesValue) {
      if (equals != std::string::npos) {
        problem = "option --" + name + " takes no value";
        return false;
      }
      // Options that take no value are stored with an empty value, so Has finds them.
      values_[name] = "";
    } else if (equals != std::string::npos) {
      values_[name] = arg.substr(equals + 1);
    } else if (i + 1 < args.size()) {
      // The next word is taken even when it starts with "--", so "--out --force" gives --out the
      // value "--force".
      values_[name] = args[++i];
    } else {
      problem = "option --" + name + " needs a value";
      return false;
    }
  }
  return true;
}

std::string CommandLine::Value(const std::string& name) const {
  const auto it = values_.find(name);
  return it == values_.end() ? std::string() : it->second;
}

bool ParseNumber(const std::string& text, std::uint64_t& value) {
  // "0x" alone is not hexadecimal: it is read as decimal, stops at 'x' and fails. The leading
  // digit check refuses a sign or empty text, and a value past 64 bits fails through from_chars'
  // error.
  const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
  const char* first = text.data() + (hex ? 2 : 0);
  const char* last = text.data() + text.size();
  if (first == last || !std::isxdigit(static_cast<unsigned char>(*first))) return false;
  const auto [end, error] = std::from_chars(first, last, value, hex ? 16 : 10);
  return error == std::errc() && end == last;
}

// Separators are skipped anywhere, not only between bytes. Any text with exactly 12 hex digits is
// accepted, so each two-digit from_chars below cannot fail.
bool ParseTriplet(const std::string& text, Triplet& triplet) {
  std::string digits;
  for (char c : text) {
    if (c == ':' || c == '-' || c == ' ') continue;
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
    digits += c;
  }
  if (digits.size() != 12) return false;
  for (std::size_t i = 0; i < 6; ++i) {
    std::from_chars(digits.data() + 2 * i, digits.data() + 2 * i + 2, triplet[i], 16);
  }
  return true;
}

// Six pairs, five blanks and the terminator need 18 of the 20 bytes.
std::string TripletText(const Triplet& triplet) {
  char text[20];
  std::snprintf(text, sizeof text, "%02X %02X %02X %02X %02X %02X", triplet[0], triplet[1], triplet[2], triplet[3],
                triplet[4], triplet[5]);
  return text;
}

}  // namespace kalibrex::pack
