// The guard every layer runs its two entry points through: nothing thrown below may reach the C-level caller.
#include "platform/aspi/entry_guard.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace kalibrex {
namespace {

using namespace aspi;

TEST(EntryGuard, NoExceptionLeavesAnEntryPoint) {
  struct Case {
    const char* name;
    int thrown;  // 0 nothing, 1 a std::exception, 2 something else
    std::uint32_t result;
    const char* message;
  };
  const Case cases[] = {
      {"nothing thrown", 0, 7, ""},
      {"std::exception", 1, SS_ERR, "layer: SendASPI32Command: drive gone\n"},
      {"anything else", 2, SS_ERR, "layer: SendASPI32Command: an exception that is not a std::exception\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SRB_ExecSCSICmd srb{};
    srb.SRB_Cmd = SC_EXEC_SCSI_CMD;
    srb.SRB_Status = SS_PENDING;
    ::testing::internal::CaptureStderr();
    const std::uint32_t result = GuardEntry("layer", "SendASPI32Command", &srb, SS_ERR, [&c]() -> std::uint32_t {
      if (c.thrown == 1) throw std::runtime_error("drive gone");
      if (c.thrown == 2) throw 42;
      return 7;
    });
    EXPECT_EQ(c.message, ::testing::internal::GetCapturedStderr());
    EXPECT_EQ(c.result, result);
    // A caller polling the request must see it end.
    EXPECT_EQ(c.thrown == 0 ? SS_PENDING : SS_ERR, LoadSrbStatus(srb.SRB_Status));
  }
}

}  // namespace
}  // namespace kalibrex
