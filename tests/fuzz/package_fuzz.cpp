// libFuzzer target for the start-up package check and for what `kalibrex-pack show` prints of a package (both
// segments decoded, checksum and ranges judged). Input: a control byte, the four option bytes, the 22-byte
// configuration record, then the image (zero-filled to 2 MB). The control byte's low four bits pick the model
// code, so that every family's ranges are reached; without its top bit the decoded sizes in the heads are cut
// to 64 KB, so that the fuzzer spends its time on layouts and values rather than on long outputs.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "package/package.h"
#include "package/package_sanity.h"
#include "tools/packing/program_package.h"

namespace {

using namespace kalibrex;

constexpr std::array<const char*, 16> kModels = {"LVA-101", "KVA-109", "MRW-501", "MRW-502", "KXA-201", "KXA-401",
                                                 "MRT-301", "MRT-302", "PRT-301", "KVA-101", "HVA-101", "PVA-10C",
                                                 "LXR-201", "lva-101", "",        "XYZ-999"};
constexpr std::size_t kHeader = 1 + 4 + kConfigSize;

void CutDecodedSize(std::uint8_t* image, std::uint64_t head) {
  if (head + 24 <= kImageSize) image[head + 20] = image[head + 21] = 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < kHeader) return 0;
  static std::vector<std::uint8_t> stamp(kStampSize);
  std::memset(stamp.data(), 0, stamp.size());
  std::uint8_t* image = stamp.data();
  std::memcpy(image, data + kHeader, std::min(size - kHeader, kImageSize));
  std::memcpy(stamp.data() + (kOptionsOffsetInBlock - kMarkerSize), data + 1, 4);
  const char* model = kModels[data[0] & 0x0F];
  std::memcpy(stamp.data() + (kModelCodeOffsetInBlock - kMarkerSize), model, std::strlen(model));
  std::memcpy(stamp.data() + (kConfigOffsetInBlock - kMarkerSize), data + 5, kConfigSize);
  if ((data[0] & 0x80) == 0) {
    CutDecodedSize(image, 0);
    CutDecodedSize(image, std::uint64_t{BigEndian32(image + 26)} + 48);
  }

  LoadPackage(stamp.data(), stamp.size());
  DetectImageKind();
  std::string problem;
  CheckPackage(problem);
  pack::PrintLoadedPackage("fuzz input", 0);
  // After show's decodes DecodedImage holds segment 2 (or whatever a stopped decode left): the flow's check.
  SentRangesHoldData(DecodedImage, problem);
  return 0;
}
