// The Windows back-end's own calls that need no drive: run only in the Windows build, under Wine or Windows.
#include <gtest/gtest.h>
#include <windows.h>

#include <atomic>

#include "platform/aspi-spti/spti_platform.h"
#include "platform/aspi-spti/spti_records.h"

namespace kalibrex::aspi_spti {
namespace {

TEST(SptiWindowsPlatform, ReportsAMissingDeviceAsNotFound) {
  DeviceHandle handle = 0;
  // The scan reaches no further than CdRom31, so this name never belongs to a drive.
  EXPECT_EQ(HostSptiPlatform().Open("\\\\.\\CdRom99", Access::kQuery, handle), kErrorFileNotFound);
  EXPECT_EQ(HostSptiPlatform().Open("\\\\.\\CdRom99", Access::kReadWrite, handle), kErrorFileNotFound);
}

struct WorkerSeen {
  std::atomic<DWORD> thread{0};
  HANDLE done = nullptr;
};

void RecordWorker(void* context) {
  auto* seen = static_cast<WorkerSeen*>(context);
  seen->thread = GetCurrentThreadId();
  HostSptiPlatform().SignalEvent(seen->done);
}

TEST(SptiWindowsPlatform, RunsWorkOnAThreadOfItsOwnAndSetsEvents) {
  WorkerSeen seen;
  seen.done = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  ASSERT_NE(seen.done, nullptr);
  ASSERT_TRUE(HostSptiPlatform().StartWorker(RecordWorker, &seen));
  EXPECT_EQ(WaitForSingleObject(seen.done, 10000), WAIT_OBJECT_0);
  EXPECT_NE(seen.thread.load(), 0u);
  EXPECT_NE(seen.thread.load(), GetCurrentThreadId());
  CloseHandle(seen.done);
}

}  // namespace
}  // namespace kalibrex::aspi_spti
