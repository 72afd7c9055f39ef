// The current segment's values, writable, for the container's own units.
#pragma once

#include "package/container.h"

namespace kalibrex {

CurrentSegmentValues& MutableCurrentSegment();

}  // namespace kalibrex
