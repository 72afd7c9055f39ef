// The command ring of the kernel's userspace SCSI target (target_core_user), reached through its uio device:
// the kernel puts commands in a ring in shared memory and signals the device; the handler answers each in place,
// advances the ring's tail and signals back. No netlink daemon is involved.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/drive-tcmu/ring_data.h"

namespace kalibrex::drive_tcmu {

// One command as the ring holds it. The CDB and the segment list are copied out first: the answer is written
// over the same memory.
struct RingCommand {
  std::array<std::uint8_t, 16> cdb{};  // CdbLength(cdb[0]) bytes from the ring, the rest zero
  std::vector<DataSegment> segments;
};

struct RingAnswer {
  std::uint8_t scsi_status = 0;
  std::vector<std::uint8_t> sense;        // at most 96 bytes; empty: none
  std::optional<std::uint32_t> read_len;  // bytes of data in actually returned
};

class TcmuRing {
 public:
  TcmuRing() = default;
  TcmuRing(const TcmuRing&) = delete;
  TcmuRing& operator=(const TcmuRing&) = delete;
  ~TcmuRing();

  // Opens /dev/uioN and maps its area (the size comes from sysfs). False with `error` set on failure.
  bool Open(const std::string& uio_node, std::string& error);

  // Answers every command between the ring's tail and head, in order, through `serve`, and tells the kernel.
  // Returns false when the ring holds something it cannot read (the handler then stops).
  bool Drain(const std::function<RingAnswer(const RingCommand&)>& serve);

  // Blocks until the kernel signals new commands. False when interrupted by a signal or on error.
  bool Wait();

  // The data of a command: the shared memory area the segments point into.
  std::span<std::uint8_t> Area() { return {map_, map_size_}; }

 private:
  int fd_ = -1;
  std::uint8_t* map_ = nullptr;
  std::size_t map_size_ = 0;
};

}  // namespace kalibrex::drive_tcmu
