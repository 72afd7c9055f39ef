// What libaspi-sim.so exports besides the two ASPI entry points of platform/aspi/aspi_records.h.
#pragma once

extern "C" {
// For tests: stops the layer's thread (requests still pending stay pending), writes the drives' flash images,
// closes the transcript and forgets the scenario. The next call into the layer loads KALIBREX_SIM_SCENARIO and
// opens KALIBREX_SIM_TRANSCRIPT afresh, with `seq` from 0 and every drive as the scenario describes it.
void KalibrexSimReset();
}

namespace kalibrex::aspi_sim {
using ResetFn = void (*)();
}
