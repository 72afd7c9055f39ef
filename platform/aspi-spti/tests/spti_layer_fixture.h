// The fixture of the pass-through layer's tests: the layer on scripted devices, and requests sent and waited
// for as the program does.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <thread>

#include "platform/aspi-spti/aspi_spti_layer.h"
#include "platform/aspi-spti/tests/fake_spti_platform.h"
#include "platform/aspi/aspi_records.h"
#include "platform/aspi/tests/layer_test_requests.h"

namespace kalibrex::aspi_spti {

using aspi::LoadSrbStatus;
using aspi::SRB_ExecSCSICmd;
using aspi::SS_PENDING;
using testing::CdRomPath;
using testing::FakeDevice;
using testing::FakeSptiPlatform;

// Polls SRB_Status as the program does; gives up after a while so that a lost completion fails instead of hanging.
inline std::uint8_t WaitForCompletion(const SRB_ExecSCSICmd& srb) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (LoadSrbStatus(srb.SRB_Status) == SS_PENDING) {
    if (std::chrono::steady_clock::now() > give_up) {
      ADD_FAILURE() << "the request never completed";
      break;
    }
    std::this_thread::yield();
  }
  return LoadSrbStatus(srb.SRB_Status);
}

class AspiSpti : public ::testing::Test {
 protected:
  void SetUp() override { InstallPlatformForTests(&platform_); }
  void TearDown() override {
    platform_.Release();
    platform_.JoinWorkers();
    InstallPlatformForTests(nullptr);
  }

  // CdRom0 and CdRom1, the usual case for the tests that do not look at discovery.
  void AddTwoDrives() {
    platform_.devices[CdRomPath(0)] = FakeDevice{};
    platform_.devices[CdRomPath(1)] = FakeDevice{};
  }

  // Sends an execute request, which the layer accepts as pending, and waits for it as the program does.
  std::uint8_t Execute(SRB_ExecSCSICmd& srb) {
    EXPECT_EQ(SendASPI32Command(&srb), SS_PENDING);
    const std::uint8_t status = WaitForCompletion(srb);
    platform_.JoinWorkers();
    return status;
  }

  std::uint8_t TestUnitReady(std::uint8_t target) {
    SRB_ExecSCSICmd srb = aspi::layer_tests::Command(target, aspi::layer_tests::kTestUnitReady, 0, nullptr, 0);
    return Execute(srb);
  }

  FakeSptiPlatform platform_;
};

}  // namespace kalibrex::aspi_spti
