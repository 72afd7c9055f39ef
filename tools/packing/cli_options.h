// Command-line parsing for kalibrex-pack: long options, numbers, identity triplets.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "tools/packing/container_builder.h"

namespace kalibrex::pack {

struct OptionInfo {
  const char* name;  // without the leading "--"
  bool takesValue;
};

// "--name value", "--name=value" and "--name" for flags; other words are positional. Each option at most once.
class CommandLine {
 public:
  bool Parse(std::span<const std::string> args, std::span<const OptionInfo> known, std::string& problem);

  bool Has(const std::string& name) const { return values_.count(name) != 0; }
  // The option's value, or "" when absent.
  std::string Value(const std::string& name) const;
  const std::vector<std::string>& Positional() const { return positional_; }

 private:
  std::map<std::string, std::string> values_;
  std::vector<std::string> positional_;
};

// Decimal, or hexadecimal after "0x"; no sign, no trailing characters.
bool ParseNumber(const std::string& text, std::uint64_t& value);

// Six bytes in hexadecimal: "12ED34CB56A9", or with ':', '-' or blanks between the bytes.
bool ParseTriplet(const std::string& text, Triplet& triplet);

std::string TripletText(const Triplet& triplet);

}  // namespace kalibrex::pack
