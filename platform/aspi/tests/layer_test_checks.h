// Checks both real-drive layers must pass for the requests they answer alike, run by each layer's tests once the
// layer presents two drives, targets 0 and 1 of adapter 0.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <optional>

#include "platform/aspi/aspi_records.h"
#include "platform/aspi/tests/layer_test_requests.h"

namespace kalibrex::aspi::layer_tests {

inline void ExpectOneAdapterWithTwoTargets() {
  struct Case {
    std::uint8_t adapter;
    std::uint8_t status;
  };
  for (const Case c : {Case{0, SS_COMP}, Case{1, SS_INVALID_HA}, Case{0xff, SS_INVALID_HA}}) {
    SCOPED_TRACE(int(c.adapter));
    const SRB_HAInquiry srb = HaInquiry(c.adapter);
    EXPECT_EQ(srb.SRB_Status, c.status);
    EXPECT_EQ(srb.HA_Count, 1);
    if (c.status != SS_COMP) continue;
    EXPECT_EQ(srb.HA_Unique[3], 2);
    EXPECT_GE(srb.HA_SCSI_ID, 2) << "the adapter's own id must not hide a drive";
  }
}

inline void ExpectDeviceTypeForEachSlot() {
  struct Case {
    std::uint8_t adapter, target, lun;
    std::uint8_t status;
    std::uint8_t type;
  };
  const Case cases[] = {
      {0, 0, 0, SS_COMP, 5},         {0, 1, 0, SS_COMP, 5},         {0, 2, 0, SS_NO_DEVICE, 0x1f},
      {0, 7, 0, SS_NO_DEVICE, 0x1f}, {0, 0, 1, SS_NO_DEVICE, 0x1f}, {1, 0, 0, SS_INVALID_HA, 0x1f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << int(c.adapter) << ":" << int(c.target) << ":" << int(c.lun));
    const SRB_GDEVBlock srb = DeviceType(c.adapter, c.target, c.lun);
    EXPECT_EQ(srb.SRB_Status, c.status);
    EXPECT_EQ(srb.SRB_DeviceType, c.type);
  }
}

// A time-out of 0 is the default of 60 s and reads back as such. `rediscover` makes the layer forget the drives,
// and with them the time-outs set so far.
inline void ExpectTimeoutOfZeroIsTheDefault(const std::function<void()>& rediscover) {
  struct Case {
    const char* name;
    std::optional<std::uint32_t> set;
    std::uint32_t read_back;
  };
  const Case cases[] = {{"never set", std::nullopt, 120}, {"set to 0", 0, 120}, {"set to 14", 14, 14}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    rediscover();
    if (c.set) {
      ASSERT_EQ(SetTimeout(0, *c.set), SS_COMP);
    }
    std::uint32_t half_seconds = 0xdead;
    EXPECT_EQ(Timeouts(0, SRB_DIR_IN, half_seconds), SS_COMP);
    EXPECT_EQ(half_seconds, c.read_back);
  }
}

}  // namespace kalibrex::aspi::layer_tests
