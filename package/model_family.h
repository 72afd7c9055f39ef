// The drive families a package's model code belongs to.
#pragma once

#include <string>
#include <vector>

namespace kalibrex {

// 0: no family knows the code; 1 to 4: vendor download flows; 5: WRITE BUFFER flow.
int ModelFamilyOf(const std::string& modelCode);
// Families 1 and 2 send a container's decoded segment; the others send the image as it is stored.
bool FamilySendsDecodedImage(int family);
// Codes whose drives are not checked for the family letter.
bool InModelGroupThree(const std::string& modelCode);
// The codes of `family` (1 to 5), in the order the run tests them; 0: the codes discovery knows that belong to
// no family (the run reports them as unsupported).
std::vector<std::string> ModelCodesOf(int family);
// Codes whose boot code shows as "SAFE" in INQUIRY bytes 20 to 23 rather than "BOOT" in bytes 32 to 35.
bool BootCodeShowsAsSafe(const std::string& modelCode);

}  // namespace kalibrex
