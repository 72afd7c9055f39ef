// libFuzzer target for the container code. Input: three drive identity values, a control byte, then the image
// (zero-filled to 2 MB). Runs the callers' order, SelectSegment(1), SelectSegment(2) only if that failed,
// DecodeSegment, and then decodes again from segment 2 with whatever block the first decode left, as a second
// drive of the same run would.
#include <cstddef>
#include <cstdint>

#include "package/container.h"
#include "package/container_state.h"
#include "package/drive_identity.h"
#include "package/package.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kalibrex;
  if (size < 4) return 0;
  for (int i = 0; i < 3; ++i) DriveIdentity[i] = data[i];
  // Most random heads ask for megabytes that zero bits decode to; without the control byte's top bit the decoded
  // size is cut to 64 KB, so that the fuzzer spends its time on headers and codes rather than on long outputs.
  const bool fullSize = (data[3] & 0x80) != 0;
  auto decode = [fullSize] {
    if (!fullSize) MutableCurrentSegment().DecodedSize &= 0xFFFF;
    DecodeSegment();
  };
  LoadPackage(data + 4, size - 4);
  ResetContainerState();

  if (!SelectSegment(1)) SelectSegment(2);
  decode();

  SelectSegment(1);
  SelectSegment(2);
  decode();
  return 0;
}
