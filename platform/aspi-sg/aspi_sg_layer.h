// The ASPI layer over the Linux SCSI generic driver. The library exports only GetASPI32SupportInfo and
// SendASPI32Command (platform/aspi/aspi_records.h); this header is for the layer's own tests.
//
// Device mapping: every CD/DVD drive found under /sys/class/scsi_generic (peripheral type 5) is a target of
// host adapter 0, numbered 0, 1, 2... in ascending sg number (/dev/sg1 before /dev/sg10), each at LUN 0. Other
// device types are never presented, so no command of this program can reach a disk. There is one adapter when
// at least one drive was found and none otherwise. Drives are found once, on the first call into the layer, so
// target numbers stay put for the life of the process.
#pragma once

#include <cstdint>

#include "platform/aspi-sg/sg_platform.h"

namespace kalibrex::aspi_sg {

// Replaces the Linux back-end (nullptr brings it back) and forgets the drives found so far, closing their
// descriptors through the back-end that opened them, so that the next call discovers afresh.
void InstallPlatformForTests(SgPlatform* platform);

}  // namespace kalibrex::aspi_sg
