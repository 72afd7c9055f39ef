// Shipping without debugging sections and symbol tables: a bundled program is a third of the size. The work is
// done by binutils' strip, which knows every section of the format; the tool checks what comes back.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kalibrex::pack {

enum class StripKind {
  Program,  // every symbol table and debugging section goes
  Library,  // only what the dynamic loader does not need goes
};

// `bytes` (an ELF file) without what `kind` lets go, run through the `strip` found on PATH. False with
// `problem` when there is no strip or it fails; `bytes` is then unchanged.
bool StripElf(std::vector<std::uint8_t>& bytes, StripKind kind, std::string& problem);

}  // namespace kalibrex::pack
