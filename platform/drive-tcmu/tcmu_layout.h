// The shared memory of a target_core_user device, as the kernel's userspace ABI lays it out (mailbox version 2):
// our own declarations, with the offsets checked below. The kernel's header is C only.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kalibrex::drive_tcmu::layout {

inline constexpr std::uint16_t kMailboxVersion = 2;
inline constexpr std::uint16_t kCapReadLen = 1 << 1;  // mailbox flag: the handler may say how much data came back

// Entry opcodes, in the low three bits of len_op; the rest is the entry's length in bytes.
inline constexpr std::uint32_t kOpMask = 0x7;
inline constexpr std::uint32_t kOpPad = 0;
inline constexpr std::uint32_t kOpCmd = 1;
inline constexpr std::uint32_t kOpTmr = 2;

inline constexpr std::uint8_t kUflagUnknownOp = 0x1;
inline constexpr std::uint8_t kUflagReadLen = 0x2;

inline constexpr std::size_t kSenseBufferSize = 96;

struct Mailbox {
  std::uint16_t version;
  std::uint16_t flags;
  std::uint32_t cmdr_off;  // where the command ring starts, from the start of the area
  std::uint32_t cmdr_size;
  std::uint32_t cmd_head;  // written by the kernel
  std::uint8_t reserved[48];
  std::uint32_t cmd_tail;  // written by the handler, on a cache line of its own
};

struct EntryHeader {
  std::uint32_t len_op;
  std::uint16_t cmd_id;
  std::uint8_t kflags;
  std::uint8_t uflags;
};

struct Segment {  // iov_base holds an offset into the area, not an address
  std::uint64_t base;
  std::uint64_t length;
};

struct Request {
  std::uint32_t iov_cnt;
  std::uint32_t iov_bidi_cnt;
  std::uint32_t iov_dif_cnt;
  std::uint32_t pad0;
  std::uint64_t cdb_off;
  std::uint64_t pad1;
  std::uint64_t pad2;
  // Segment iov[iov_cnt] follows
};

struct Response {
  std::uint8_t scsi_status;
  std::uint8_t pad1;
  std::uint16_t pad2;
  std::uint32_t read_len;
  std::uint8_t sense_buffer[kSenseBufferSize];
};

// An entry: the header, then a request from the kernel that the handler overwrites with its response.
inline constexpr std::size_t kEntryBodyOffset = sizeof(EntryHeader);
inline constexpr std::size_t kSegmentsOffset = kEntryBodyOffset + sizeof(Request);
inline constexpr std::size_t kEntrySize = kEntryBodyOffset + sizeof(Response);

static_assert(offsetof(Mailbox, cmd_head) == 12);
static_assert(offsetof(Mailbox, cmd_tail) == 64);
static_assert(sizeof(EntryHeader) == 8);
static_assert(kEntryBodyOffset + offsetof(Request, cdb_off) == 24);
static_assert(kSegmentsOffset == 48);
static_assert(sizeof(Segment) == 16);
static_assert(kEntryBodyOffset + offsetof(Response, read_len) == 12);
static_assert(kEntryBodyOffset + offsetof(Response, sense_buffer) == 16);
static_assert(kEntrySize == 112);

}  // namespace kalibrex::drive_tcmu::layout
