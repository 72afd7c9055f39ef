/*
 * Checks ASPI device enumeration: which library path is chosen, how MaxTargets is set, and which
 * adapter and target pairs enter DeviceList. Each test resets global state through
 * ResetEverything, scripts the fake layer's supportInfo, adapters and per-adapter, target and LUN
 * deviceType, runs EnumerateAspiDevices, and reads the globals DeviceList, DeviceCount and
 * MaxTargets.
 */
#include "drive/enumeration.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test_support.h"

namespace kalibrex {
namespace {

using testing::Layer;

class Enumeration : public ::testing::Test {
 protected:
  void SetUp() override { testing::ResetEverything(&events_, &clock_); }
  // Clears the clock hook, because clock_ is destroyed with the fixture.
  void TearDown() override { os::SetClockForTests(nullptr); }
  std::vector<std::uint32_t> Found() const { return {DeviceList, DeviceList + DeviceCount}; }
  std::vector<std::string> events_;
  testing::FakeClock clock_;
};

TEST_F(Enumeration, LibraryPathRule) {
  // A first argument of 4 gives the system-directory path only when the second is 0, 10 or 90, and
  // 4 with 1 gives none; 5 or 10 gives the current-directory path whatever the second.
  EXPECT_EQ("c:\\sys\\wnaspi32.dll", AspiLibraryPath(4, 0, "c:\\sys").value());
  EXPECT_EQ("c:\\sys\\wnaspi32.dll", AspiLibraryPath(4, 10, "c:\\sys").value());
  EXPECT_EQ("c:\\sys\\wnaspi32.dll", AspiLibraryPath(4, 90, "c:\\sys").value());
  EXPECT_FALSE(AspiLibraryPath(4, 1, "c:\\sys").has_value());
  EXPECT_EQ(".\\wnaspi32.dll", AspiLibraryPath(5, 1, "c:\\sys").value());
  EXPECT_EQ(".\\wnaspi32.dll", AspiLibraryPath(10, 0, "c:\\sys").value());
}

TEST_F(Enumeration, UniqueByteZeroMeansEightTargets) {
  Layer().adapters = {{true, 0}};
  Layer().deviceType = [](int, int target, int) { return target == 7 ? 5 : 0; };
  EXPECT_TRUE(EnumerateAspiDevices());
  EXPECT_EQ(8, MaxTargets);
  EXPECT_EQ(std::vector<std::uint32_t>{7}, Found());
}

TEST_F(Enumeration, EveryAdapterIsScannedWithTheLastAnsweringAdaptersCount) {
  Layer().supportInfo = 0x0103;
  Layer().adapters = {{true, 16}, {true, 4}, {false, 12}};
  Layer().deviceType = [](int, int target, int) { return target == 3 || target == 5 ? 5 : -1; };
  // Adapter 1 answered last, with 4, so MaxTargets is 4 for all three adapters. IDs put the
  // adapter in the second byte, so 0x203 is adapter 2, target 3.
  EXPECT_TRUE(EnumerateAspiDevices());
  EXPECT_EQ(4, MaxTargets);
  // Adapter by adapter, targets ascending; target 5 lies beyond the count. Adapter 2 did not answer its
  // inquiry but is still scanned.
  EXPECT_EQ((std::vector<std::uint32_t>{0x003, 0x103, 0x203}), Found());
}

TEST_F(Enumeration, OnlyCdDvdDevicesAtLunZero) {
  Layer().deviceType = [](int, int target, int lun) {
    if (target == 2) return lun == 1 ? 5 : -1;
    return target == 4 ? 1 : 5;
  };
  EXPECT_TRUE(EnumerateAspiDevices());
  // Target 2 is type 5 only at LUN 1, and target 4 is type 1, so both are left out.
  EXPECT_EQ((std::vector<std::uint32_t>{0, 1, 3, 5, 6, 7}), Found());
}

TEST_F(Enumeration, NothingFoundWithoutUsableAdapters) {
  struct Case {
    std::uint32_t supportInfo;
    bool adapterAnswers;
  } cases[] = {{0x0100, true}, {0x0401, true}, {0x0101, false}};
  for (const Case& c : cases) {
    testing::ResetEverything(&events_, &clock_);
    Layer().supportInfo = c.supportInfo;
    Layer().adapters = {{c.adapterAnswers, 8}};
    EXPECT_FALSE(EnumerateAspiDevices());
    EXPECT_EQ(0, DeviceCount);
  }
}

TEST_F(Enumeration, StopsAddingAtEightDrives) {
  Layer().supportInfo = 0x0102;
  Layer().adapters = {{true, 8}, {true, 8}};
  Layer().deviceType = [](int, int, int) { return 5; };
  EXPECT_TRUE(EnumerateAspiDevices());
  EXPECT_EQ(8, DeviceCount);
  // The eighth entry is adapter 0, target 7, so adapter 1 adds nothing once eight drives are
  // listed.
  EXPECT_EQ(0x007u, DeviceList[7]);
}

TEST_F(Enumeration, SendsNoDriveCommand) {
  // Set beforehand so that any change made by enumeration would show.
  CurrentDevice = 3;
  EnumerateAspiDevices();
  EXPECT_TRUE(Layer().commands.empty());
  EXPECT_EQ(3, CurrentDevice);
}

}  // namespace
}  // namespace kalibrex
