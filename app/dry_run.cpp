#include "app/dry_run.h"

#include <cstdio>

#include "frontend/exit_codes.h"

namespace kalibrex {

std::int32_t RunDryRun(const ProgramOptions&) {
  std::fprintf(stderr, "kalibrex: --dry-run is not built yet\n");
  return kExitNothingFits;
}

}  // namespace kalibrex
