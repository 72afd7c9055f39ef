#include <gtest/gtest.h>

#include <cstring>

#include "package/package.h"

namespace kalibrex {
namespace {

TEST(Package, BlockStartsWithMarker) { EXPECT_EQ(0, std::memcmp(PackageBlock, "[[[-->", 6)); }

}  // namespace
}  // namespace kalibrex
