// The entry points libaspi-sim.so exports (exports.map keeps every other symbol local). No exception may
// cross them: the caller is C-level code that cannot catch one.
#include <cstdio>
#include <exception>

#include "platform/aspi-sim/aspi_sim.h"
#include "platform/aspi-sim/sim_layer.h"

using kalibrex::aspi_sim::SimLayer;

namespace {

void Report(const char* entry, const std::exception& e) { std::fprintf(stderr, "aspi-sim: %s: %s\n", entry, e.what()); }

}  // namespace

extern "C" std::uint32_t GetASPI32SupportInfo() {
  try {
    return SimLayer::Instance().SupportInfo();
  } catch (const std::exception& e) {
    Report("GetASPI32SupportInfo", e);
    return std::uint32_t{kalibrex::aspi::SS_ERR} << 8;
  }
}

extern "C" std::uint32_t SendASPI32Command(void* srb) {
  try {
    return SimLayer::Instance().Send(srb);
  } catch (const std::exception& e) {
    Report("SendASPI32Command", e);
    return kalibrex::aspi::SS_ERR;
  }
}

extern "C" void KalibrexSimReset() {
  try {
    SimLayer::Instance().Reset();
  } catch (const std::exception& e) {
    Report("KalibrexSimReset", e);
  }
}
