/*
 * Maps a target_core_user device's shared area and answers the commands the kernel queues there.
 * Open takes the map size from sysfs, maps the uio node and checks the mailbox, and Drain and Wait
 * may only follow a successful Open because they read through that mapping. Drain walks the
 * entries from cmd_tail to the cmd_head it read at its start. It copies each command out, calls
 * serve, writes the response over the request, then publishes the new tail and signals the device.
 * Wait blocks until the kernel signals again.
 */
#include "platform/drive-tcmu/tcmu_ring.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <fstream>

#include "platform/drive-tcmu/tcmu_layout.h"

namespace kalibrex::drive_tcmu {

namespace {

std::string SysfsText(const std::string& path) {
  std::ifstream file(path);
  std::string text;
  std::getline(file, text);
  return text;
}

}  // namespace

TcmuRing::~TcmuRing() {
  if (map_ != nullptr) ::munmap(map_, map_size_);
  if (fd_ >= 0) ::close(fd_);
}

bool TcmuRing::Open(const std::string& uio_node, std::string& error) {
  // With no slash, npos + 1 wraps to 0 and the whole argument is used as the name, so "uio3" reads
  // /sys/class/uio/uio3/maps/map0/size.
  const std::string name = uio_node.substr(uio_node.find_last_of('/') + 1);
  const std::string size_text = SysfsText("/sys/class/uio/" + name + "/maps/map0/size");
  try {
    // sysfs gives the size as hex text. Empty or non-numeric text makes stoull throw, and that is
    // reported as an unreadable size.
    map_size_ = std::stoull(size_text, nullptr, 16);
  } catch (const std::exception&) {
    error = "cannot read the size of " + name + "'s memory map";
    return false;
  }
  fd_ = ::open(uio_node.c_str(), O_RDWR | O_CLOEXEC);
  if (fd_ < 0) {
    error = uio_node + ": " + std::strerror(errno);
    return false;
  }
  void* map = ::mmap(nullptr, map_size_, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0);
  if (map == MAP_FAILED) {
    error = "cannot map " + uio_node + ": " + std::strerror(errno);
    return false;
  }
  map_ = static_cast<std::uint8_t*>(map);
  const auto* mailbox = reinterpret_cast<const layout::Mailbox*>(map_);
  // cmdr_off is widened to 64 bits so adding cmdr_size cannot wrap and slip past the bounds test.
  if (map_size_ < sizeof(layout::Mailbox) || mailbox->version != layout::kMailboxVersion ||
      std::uint64_t{mailbox->cmdr_off} + mailbox->cmdr_size > map_size_) {
    error = uio_node + " does not hold a command ring this handler knows";
    return false;
  }
  return true;
}

bool TcmuRing::Drain(const std::function<RingAnswer(const RingCommand&)>& serve) {
  auto* mailbox = reinterpret_cast<layout::Mailbox*>(map_);
  const std::uint32_t ring_offset = mailbox->cmdr_off;
  const std::uint32_t ring_size = mailbox->cmdr_size;
  const bool read_len_known = (mailbox->flags & layout::kCapReadLen) != 0;
  // Acquire pairs with the kernel's store of the head, so every entry up to it is fully visible.
  // Commands queued after this read wait for the next Drain.
  const std::uint32_t head = __atomic_load_n(&mailbox->cmd_head, __ATOMIC_ACQUIRE);
  std::uint32_t tail = mailbox->cmd_tail;
  while (tail != head) {
    // A whole entry header and body must fit between the tail and the ring's end before anything
    // in it is read.
    if (ring_size < layout::kEntrySize || tail > ring_size - layout::kEntrySize) return false;
    std::uint8_t* entry = map_ + ring_offset + tail;
    auto* header = reinterpret_cast<layout::EntryHeader*>(entry);
    const std::uint32_t length = header->len_op & ~layout::kOpMask;
    // A zero length would leave the tail in place forever, and a length past the ring's end would
    // read beyond it.
    if (length == 0 || length > ring_size - tail) return false;
    const std::uint32_t op = header->len_op & layout::kOpMask;
    if (op == layout::kOpCmd) {
      // Everything the answer overwrites is copied out first.
      const auto* request = reinterpret_cast<const layout::Request*>(entry + layout::kEntryBodyOffset);
      const std::uint32_t count = request->iov_cnt;
      // The min keeps the subtraction from going below zero. The count must fit in the entry after
      // the 48-byte request: a 112-byte entry allows (112 - 48) / 16 = 4 segments.
      if (count > (length - std::min<std::size_t>(length, layout::kSegmentsOffset)) / sizeof(layout::Segment)) {
        return false;
      }
      RingCommand command;
      const auto* segments = reinterpret_cast<const layout::Segment*>(entry + layout::kSegmentsOffset);
      for (std::uint32_t i = 0; i < count; ++i) command.segments.push_back({segments[i].base, segments[i].length});
      // 16 bytes must remain in the map after cdb_off, since CdbLength never exceeds 16. Open's
      // size check keeps the subtraction from wrapping.
      if (request->cdb_off > map_size_ - command.cdb.size()) return false;
      const std::uint8_t* cdb = map_ + request->cdb_off;
      std::memcpy(command.cdb.data(), cdb, CdbLength(cdb[0]));

      const RingAnswer answer = serve(command);
      auto* response = reinterpret_cast<layout::Response*>(entry + layout::kEntryBodyOffset);
      response->scsi_status = answer.scsi_status;
      std::memset(response->sense_buffer, 0, layout::kSenseBufferSize);
      std::memcpy(response->sense_buffer, answer.sense.data(),
                  std::min<std::size_t>(answer.sense.size(), layout::kSenseBufferSize));
      // read_len and its flag are written only when the kernel advertised the capability in the
      // mailbox.
      if (answer.read_len && read_len_known) {
        header->uflags |= layout::kUflagReadLen;
        response->read_len = *answer.read_len;
      }
    } else if (op != layout::kOpPad && op != layout::kOpTmr) {
      header->uflags |= layout::kUflagUnknownOp;
    }
    // A pad entry running to the ring's end brings the tail back to 0 through the modulo.
    tail = (tail + length) % ring_size;
    // Each command is handed back at once: the next one may take its time.
    __atomic_store_n(&mailbox->cmd_tail, tail, __ATOMIC_RELEASE);
    const std::uint32_t one = 1;
    // A 4-byte write to the uio node tells the kernel that the tail moved. If it fails, the drain
    // stops and reports failure.
    if (::write(fd_, &one, sizeof one) != sizeof one) return false;
  }
  return true;
}

bool TcmuRing::Wait() {
  std::uint32_t events = 0;
  // Blocks reading the 4-byte event count. A signal interrupts it with EINTR and false, and
  // callers tell that apart from errors through errno.
  return ::read(fd_, &events, sizeof events) == sizeof events;
}

}  // namespace kalibrex::drive_tcmu
