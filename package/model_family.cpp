/*
 * Maps a package's model code to a drive family by testing fixed code lists, and gives each
 * family's codes back as a list. ModelFamilyOf tests families 1 to 5 in that order and returns the
 * first that holds the code, or 0 when none does. ModelCodesOf reads the same tables, with 0
 * standing for the safe-boot codes. The group-three and safe-boot lookups are separate lists, and
 * a code may sit in more than one of them, as MRT-301 does.
 */
#include "package/model_family.h"

#include <algorithm>
#include <array>
#include <string_view>

namespace kalibrex {

namespace {

template <std::size_t N>
bool Holds(const std::array<std::string_view, N>& codes, const std::string& modelCode) {
  // An exact whole-string match: "KVA-105X" is not in kFamily1.
  return std::find(codes.begin(), codes.end(), modelCode) != codes.end();
}

constexpr std::array<std::string_view, 7> kFamily1 = {"KVA-105", "KVA-106", "KVA-107", "LVA-101",
                                                      "LVR-101", "KVA-108", "PVA-10C"};
constexpr std::array<std::string_view, 5> kFamily2 = {"KVA-109", "LVA-102", "KVA-10C", "HVA-101", "JVA-101"};
constexpr std::array<std::string_view, 2> kFamily3 = {"MRW-501", "MRW-502"};
constexpr std::array<std::string_view, 4> kFamily4Exact = {"KXA-201", "KXR-201", "LXA-201", "LXR-201"};
// These two are compared on their first seven characters only.
constexpr std::array<std::string_view, 2> kFamily4Prefix = {"KXA-401", "KXR-401"};
constexpr std::array<std::string_view, 3> kFamily5 = {"MRT-301", "MRT-302", "PRT-301"};
constexpr std::array<std::string_view, 5> kGroupThree = {"MRT-301", "MRT-302", "MRW-501", "MRW-502", "PRT-301"};
constexpr std::array<std::string_view, 2> kSafeBoot = {"KVA-101", "KVA-102"};

bool InFamily4(const std::string& modelCode) {
  if (Holds(kFamily4Exact, modelCode)) return true;
  return std::any_of(kFamily4Prefix.begin(), kFamily4Prefix.end(),
                     [&](std::string_view code) { return modelCode.compare(0, 7, code) == 0; });
}

}  // namespace

int ModelFamilyOf(const std::string& modelCode) {
  if (Holds(kFamily1, modelCode)) return 1;
  if (Holds(kFamily2, modelCode)) return 2;
  if (Holds(kFamily3, modelCode)) return 3;
  if (InFamily4(modelCode)) return 4;
  if (Holds(kFamily5, modelCode)) return 5;
  return 0;
}

std::vector<std::string> ModelCodesOf(int family) {
  const auto list = [](auto const&... groups) {
    std::vector<std::string> codes;
    (codes.insert(codes.end(), groups.begin(), groups.end()), ...);
    return codes;
  };
  switch (family) {
    case 0: return list(kSafeBoot);
    case 1: return list(kFamily1);
    case 2: return list(kFamily2);
    case 3: return list(kFamily3);
    case 4: return list(kFamily4Exact, kFamily4Prefix);
    case 5: return list(kFamily5);
    // Any number outside 0 to 5 gives an empty list.
    default: return {};
  }
}

bool FamilySendsDecodedImage(int family) { return family == 1 || family == 2; }

bool InModelGroupThree(const std::string& modelCode) { return Holds(kGroupThree, modelCode); }

bool BootCodeShowsAsSafe(const std::string& modelCode) { return Holds(kSafeBoot, modelCode); }

}  // namespace kalibrex
