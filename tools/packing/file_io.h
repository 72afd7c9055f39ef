// Whole-file reads and writes for the packaging tool.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace kalibrex::pack {

bool ReadWholeFile(const std::string& path, std::vector<std::uint8_t>& bytes, std::string& problem);

// Writes through a temporary file beside `path` and renames it into place, so that a failed run never leaves a
// half-written program behind. `permissions`, when given, replaces the new file's permission bits.
bool WriteWholeFile(const std::string& path, const std::vector<std::uint8_t>& bytes, std::string& problem,
                    std::optional<std::filesystem::perms> permissions = std::nullopt);

// True when both paths name one existing file.
bool SameFile(const std::string& a, const std::string& b);

}  // namespace kalibrex::pack
