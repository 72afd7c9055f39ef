// Hexadecimal text: the scenario's byte fields and the transcript's CDBs and digests.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kalibrex::sim_drive {

// Lower case, two digits a byte, no separators.
std::string ToHex(std::span<const std::uint8_t> bytes);

// Two digits a byte, either case; blanks may stand between bytes ("12ED34" or "12 ed 34"). Nullopt when the
// text holds anything else or an odd digit out.
std::optional<std::vector<std::uint8_t>> ParseHex(std::string_view text);

}  // namespace kalibrex::sim_drive
