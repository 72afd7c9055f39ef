// A one-member LHA archive around an -lh4- stream (level-0 header), so that other extractors can read the
// stream the benchmark decodes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kalibrex::bench {

std::vector<std::uint8_t> MakeLzhArchive(const std::string& name, const std::vector<std::uint8_t>& stream,
                                         const std::uint8_t* original, std::size_t originalSize);

}  // namespace kalibrex::bench
