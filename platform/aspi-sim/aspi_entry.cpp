// The entry points libaspi-sim.so exports (exports.map keeps every other symbol local). No exception may
// cross them: the caller is C-level code that cannot catch one.
#include "platform/aspi-sim/aspi_sim.h"
#include "platform/aspi-sim/sim_layer.h"
#include "platform/aspi/entry_guard.h"

using kalibrex::aspi::GuardEntry;
using kalibrex::aspi_sim::SimLayer;

extern "C" std::uint32_t GetASPI32SupportInfo() {
  return GuardEntry("aspi-sim", "GetASPI32SupportInfo", nullptr, std::uint32_t{kalibrex::aspi::SS_ERR} << 8,
                    [] { return SimLayer::Instance().SupportInfo(); });
}

extern "C" std::uint32_t SendASPI32Command(void* srb) {
  return GuardEntry("aspi-sim", "SendASPI32Command", srb, kalibrex::aspi::SS_ERR,
                    [srb] { return SimLayer::Instance().Send(srb); });
}

extern "C" void KalibrexSimReset() {
  GuardEntry("aspi-sim", "KalibrexSimReset", nullptr, 0, [] {
    SimLayer::Instance().Reset();
    return std::uint32_t{0};
  });
}
