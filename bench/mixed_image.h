// A 2 MB stand-in for a drive firmware image: code, strings, tables, padding and incompressible data in the
// proportions such images have, the same on every run.
#pragma once

#include <cstdint>
#include <vector>

namespace kalibrex::bench {

std::vector<std::uint8_t> MakeMixedImage(std::size_t size);

}  // namespace kalibrex::bench
