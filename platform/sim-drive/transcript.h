// The transcript: one JSON object per line for every request a front-end of the simulated drive received (the
// ASPI simulated layer writes KALIBREX_SIM_TRANSCRIPT, the kernel-target handler its own file), in the order the
// lines are written, each flushed at once so that a test can read it while the program runs. Lines are numbered
// by `seq` from 0. An exec line is written when its command completes, before its status is handed back, so
// whoever has seen the status can also find the line.
#pragma once

#include <cstdint>
#include <cstdio>
#include <mutex>
#include <span>
#include <string>

#include "platform/sim-drive/command_set.h"

namespace kalibrex::sim_drive {

struct ExecLine {
  std::uint8_t ha = 0;
  std::uint8_t target = 0;
  std::uint8_t lun = 0;
  Cdb cdb{};
  std::uint8_t flags = 0;
  std::uint32_t buf_len = 0;
  std::span<const std::uint8_t> data;  // the bytes moved, either way
  std::uint8_t status = 0;
  std::uint8_t sense_key = 0;  // sense byte 2 as the caller received it; 0 without sense
  bool on_worker = false;
};

class Transcript {
 public:
  ~Transcript() { Close(); }

  // Appends to `path`; an empty path writes nothing. False when the file cannot be opened.
  bool Open(const std::string& path);
  // Also starts `seq` again from 0.
  void Close();
  // Whether lines are written. Without a file every line is dropped before it is built: an exec line's digest
  // alone costs more than the command it describes.
  bool IsOpen();

  void SupportInfo(std::uint32_t result);
  void HaInquiry(std::uint8_t ha, std::uint8_t status);
  void GetDevType(std::uint8_t ha, std::uint8_t target, std::uint8_t lun, std::uint8_t status,
                  std::uint8_t device_type);
  // op "set_timeouts" or "get_timeouts".
  void Timeouts(bool set, std::uint8_t ha, std::uint8_t target, std::uint8_t lun, std::uint32_t timeout_half_s,
                std::uint8_t status);
  void Exec(const ExecLine& line);
  // SC_KX_HOLD_DEVICE: op "hold_device", "hold" true to hold, false to release.
  void HoldDevice(std::uint8_t ha, std::uint8_t target, std::uint8_t lun, bool hold, std::uint8_t status);
  // A request whose SRB_Cmd the layer does not know.
  void UnknownRequest(std::uint8_t cmd, std::uint8_t status);

 private:
  void Write(const std::string& fields);

  std::mutex mutex_;
  std::FILE* file_ = nullptr;
  std::uint64_t seq_ = 0;
};

}  // namespace kalibrex::sim_drive
