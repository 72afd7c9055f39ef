// Test double for the pass-through layer: scripted CD-ROM devices that answer the address, property and
// pass-through requests as the Windows CD-ROM class driver does, with failures to order.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/aspi-spti/spti_platform.h"
#include "platform/aspi-spti/spti_records.h"
#include "platform/aspi/tests/fake_drive_answers.h"

namespace kalibrex::aspi_spti::testing {

// "\\.\CdRom<number>".
std::string CdRomPath(int number);

// What the driver reports for one pass-through request.
struct DriveAnswer {
  std::uint32_t control_error = 0;  // a Windows error: DeviceIoControl fails
  std::uint8_t scsi_status = 0;
  std::vector<std::uint8_t> sense;
  std::vector<std::uint8_t> data_in;
  std::optional<std::uint32_t> data_out_taken;  // bytes of a data-out transfer the drive took (all when unset)
};

// The drive's own answer: INQUIRY data, 02/3A/00 for TEST UNIT READY, 05/20/00 for opcode 0xF3, else good.
DriveAnswer DefaultAnswer(std::uint8_t opcode);
using aspi::layer_tests::FixedSense;
using aspi::layer_tests::InquiryData;

struct FakeDevice {
  std::uint32_t query_open_error = 0;    // opening without data access fails with this
  std::uint32_t command_open_error = 0;  // opening for reading and writing fails with this
  std::uint32_t descriptor_error = 0;
  std::uint8_t device_type = 5;
  std::string vendor = "KALIBREX";
  std::string product = "FAKE DVD-RW";
  std::string revision = "1.00";
  std::uint32_t address_error = 0;
  ScsiAddress address{sizeof(ScsiAddress), 1, 0, 2, 0};
  bool removed = false;  // from now on the device is gone: opens and requests fail as for an unplugged drive
  // The requests that hold a drive (see HoldCallName) answer with these Windows errors; 0 or missing: done.
  std::map<std::string, std::uint32_t> hold_errors;
  bool mounted = true;  // a file system is mounted on the disc until the volume is dismounted
};

// The name under which a request that holds or releases a drive is logged and scripted: "lock volume",
// "unlock volume", "is mounted", "dismount", "exclusive Kalibrex" (lock, with the caller's name), "exclusive
// release", "notification off", "notification on". Empty for any other request.
std::string HoldCallName(std::uint32_t code, const void* in, std::uint32_t in_size);

// One pass-through request as the fake driver received it.
struct ReceivedRequest {
  std::string path;
  std::uint8_t data_in = 0;
  std::uint32_t length = 0;
  std::uint32_t timeout_seconds = 0;
  std::vector<std::uint8_t> cdb;
  std::uint8_t sense_room = 0;
  std::uint8_t path_id = 0, target_id = 0, lun = 0;
  std::vector<std::uint8_t> data_out;
  bool on_caller_thread = false;  // carried out on the thread that built the fake
};

// Every adapter this driver stands for wants data buffers on this boundary; others are refused.
inline constexpr std::uintptr_t kAdapterAlignment = 512;

class FakeSptiPlatform final : public SptiPlatform {
 public:
  FakeSptiPlatform();
  ~FakeSptiPlatform() override;

  // Set up before the layer runs; `devices` may be changed between requests.
  std::map<std::string, FakeDevice> devices;
  std::optional<DriveAnswer> next_answer;  // replaces the drive's own answer once
  bool workers_start = true;
  bool control_throws = false;  // every device control request throws, as a failed allocation would

  // What the layer did, in order.
  std::vector<std::string> opens;  // "<path> query" or "<path> read-write"
  std::vector<DeviceHandle> closed;
  std::vector<std::string> told;
  std::vector<void*> signalled;
  std::vector<ReceivedRequest> requests;
  std::vector<std::string> hold_calls;  // "<path> <HoldCallName>" and "<path> close" (read-write), in order

  // Pass-through requests wait while held, so a test can look at a request in progress.
  void Hold();
  void Release();
  // Waits (at most 20 s) until a pass-through request is waiting while held; false if none came.
  bool WaitForHeldRequest();
  // Waits for every worker started so far to end.
  void JoinWorkers();
  std::size_t OpenHandles();

  std::uint32_t Open(const std::string& path, Access access, DeviceHandle& handle) override;
  void Close(DeviceHandle handle) override;
  std::uint32_t Control(DeviceHandle handle, std::uint32_t code, void* in, std::uint32_t in_size, void* out,
                        std::uint32_t out_size, std::uint32_t& returned) override;
  bool StartWorker(void (*work)(void*), void* context) override;
  void SignalEvent(void* event) override;
  void Tell(const std::string& text) override;

 private:
  struct OpenDevice {
    std::string path;
    Access access;
  };
  std::uint32_t Describe(const FakeDevice& device, void* in, std::uint32_t in_size, void* out, std::uint32_t out_size,
                         std::uint32_t& returned);
  std::uint32_t PassThrough(const std::string& path, const FakeDevice& device, void* block, std::uint32_t in_size,
                            std::uint32_t out_size);

  std::mutex mutex_;
  std::condition_variable gate_;
  bool held_ = false;
  int waiting_ = 0;
  std::map<DeviceHandle, OpenDevice> handles_;
  DeviceHandle next_handle_ = 100;
  std::vector<std::thread> workers_;
  std::thread::id caller_;
};

}  // namespace kalibrex::aspi_spti::testing
