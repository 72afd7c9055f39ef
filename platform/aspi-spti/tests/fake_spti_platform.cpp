/*
 * Fake device layer for tests: it records every open, close, control call, worker start, event
 * signal and message in public vectors guarded by one mutex, and answers from scripted FakeDevice
 * entries keyed by path. Control sends lock, dismount, exclusive-access and notification codes
 * through HoldCallName into the hold_calls log and its scripted errors. It sends storage queries
 * to Describe, address queries to the device's stored address, and pass-through requests to
 * PassThrough. PassThrough checks the request block, records it, and writes back data, status and
 * sense from next_answer or DefaultAnswer. Hold blocks pass-through calls until Release, and
 * WaitForHeldRequest lets a test wait until one is blocked.
 */
#include "platform/aspi-spti/tests/fake_spti_platform.h"

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <new>

namespace kalibrex::aspi_spti::testing {
namespace {

// Writes the 32-bit value in native byte order; the caller must keep offset plus four bytes inside
// the block.
void PutField(std::vector<std::uint8_t>& block, std::size_t offset, std::uint32_t value) {
  std::memcpy(block.data() + offset, &value, sizeof value);
}

// A device descriptor as the driver builds it: the fixed head, then each string with its terminating zero.
std::vector<std::uint8_t> DescriptorBlock(const FakeDevice& device) {
  // The head is zero-filled, so a string that is skipped keeps a zero offset, and the strings
  // start right after the head.
  std::vector<std::uint8_t> block(offsetof(StorageDeviceDescriptor, RawDeviceProperties), 0);
  block[offsetof(StorageDeviceDescriptor, DeviceType)] = device.device_type;
  block[offsetof(StorageDeviceDescriptor, RemovableMedia)] = 1;
  const std::pair<std::size_t, const std::string*> strings[] = {
      {offsetof(StorageDeviceDescriptor, VendorIdOffset), &device.vendor},
      {offsetof(StorageDeviceDescriptor, ProductIdOffset), &device.product},
      {offsetof(StorageDeviceDescriptor, ProductRevisionOffset), &device.revision},
  };
  for (const auto& [field, text] : strings) {
    if (text->empty()) continue;
    // The offset is the block's current size, where the string is about to go; a vendor "ABC" adds
    // four bytes, counting its zero.
    PutField(block, field, static_cast<std::uint32_t>(block.size()));
    block.insert(block.end(), text->begin(), text->end());
    block.push_back(0);
  }
  // Size counts the whole block including strings, while Version holds the size of the fixed
  // structure.
  PutField(block, offsetof(StorageDeviceDescriptor, Version), sizeof(StorageDeviceDescriptor));
  PutField(block, offsetof(StorageDeviceDescriptor, Size), static_cast<std::uint32_t>(block.size()));
  return block;
}

}  // namespace

// The returned name is both the hold_calls log entry and the key into hold_errors; an empty name
// tells Control the code is not a hold call.
std::string HoldCallName(std::uint32_t code, const void* in, std::uint32_t in_size) {
  switch (code) {
    case kFsctlLockVolume: return "lock volume";
    case kFsctlUnlockVolume: return "unlock volume";
    case kFsctlIsVolumeMounted: return "is mounted";
    case kFsctlDismountVolume: return "dismount";
    case kIoctlCdromExclusiveAccess: {
      CdromExclusiveLock request{};
      // A release needs only the Access part, but a lock must also carry the caller name, checked
      // below.
      if (in == nullptr || in_size < sizeof request.Access) return "exclusive (malformed)";
      // Copies at most the structure's size, even when the caller passes a larger buffer.
      std::memcpy(&request, in, std::min<std::size_t>(in_size, sizeof request));
      if (request.Access.RequestType == kExclusiveAccessUnlockDevice) return "exclusive release";
      if (request.Access.RequestType != kExclusiveAccessLockDevice || in_size < sizeof request) {
        return "exclusive (malformed)";
      }
      // Forces a terminator so the name read stops inside CallerName.
      request.CallerName[kExclusiveCallerLength - 1] = 0;
      return "exclusive " + std::string(reinterpret_cast<const char*>(request.CallerName));
    }
    case kIoctlStorageMcnControl: {
      if (in == nullptr || in_size < sizeof(PreventMediaRemoval)) return "notification (malformed)";
      // A nonzero first byte of the input gives "notification off", a zero byte gives
      // "notification on".
      return static_cast<const std::uint8_t*>(in)[0] != 0 ? "notification off" : "notification on";
    }
    default: return "";
  }
}

std::string CdRomPath(int number) { return "\\\\.\\CdRom" + std::to_string(number); }

// Opcode 0x12 gets inquiry data, 0x00 and 0xf3 get a check condition with fixed sense, and any
// other opcode succeeds with no data or sense.
DriveAnswer DefaultAnswer(std::uint8_t opcode) {
  constexpr std::uint8_t kCheckCondition = 0x02;
  DriveAnswer answer;
  switch (opcode) {
    case 0x12: answer.data_in = InquiryData("KALIBREXFAKE DVD-RW     1.00"); break;
    case 0x00:
      answer.scsi_status = kCheckCondition;
      answer.sense = FixedSense(0x02, 0x3a, 0x00);
      break;
    case 0xf3:
      answer.scsi_status = kCheckCondition;
      answer.sense = FixedSense(0x05, 0x20, 0x00);
      break;
    default: break;
  }
  return answer;
}

// Remembers the constructing thread so PassThrough can mark requests that arrive on it.
FakeSptiPlatform::FakeSptiPlatform() : caller_(std::this_thread::get_id()) {}

FakeSptiPlatform::~FakeSptiPlatform() {
  // Releasing first wakes any worker blocked in Control; joining first would hang on it.
  Release();
  JoinWorkers();
}

void FakeSptiPlatform::Hold() {
  std::lock_guard lock(mutex_);
  held_ = true;
}

void FakeSptiPlatform::Release() {
  {
    std::lock_guard lock(mutex_);
    held_ = false;
  }
  gate_.notify_all();
}

bool FakeSptiPlatform::WaitForHeldRequest() {
  std::unique_lock lock(mutex_);
  // Gives up after 20 seconds with no blocked request, so a test fails instead of hanging.
  return gate_.wait_for(lock, std::chrono::seconds(20), [this] { return waiting_ > 0; });
}

void FakeSptiPlatform::JoinWorkers() {
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(mutex_);
    // Joins outside the lock because workers call Control, which takes mutex_.
    workers.swap(workers_);
  }
  for (std::thread& worker : workers) worker.join();
}

std::size_t FakeSptiPlatform::OpenHandles() {
  std::lock_guard lock(mutex_);
  return handles_.size();
}

std::uint32_t FakeSptiPlatform::Open(const std::string& path, Access access, DeviceHandle& handle) {
  std::lock_guard lock(mutex_);
  // Every attempt is logged, failed ones included.
  opens.push_back(path + (access == Access::kQuery ? " query" : " read-write"));
  const auto device = devices.find(path);
  // A removed device answers like a path that was never added.
  if (device == devices.end() || device->second.removed) return kErrorFileNotFound;
  const std::uint32_t error =
      access == Access::kQuery ? device->second.query_open_error : device->second.command_open_error;
  if (error != 0) return error;
  // Handles come from a counter, so a closed handle's number is not issued again.
  handle = next_handle_++;
  handles_[handle] = OpenDevice{path, access};
  return 0;
}

void FakeSptiPlatform::Close(DeviceHandle handle) {
  std::lock_guard lock(mutex_);
  closed.push_back(handle);
  const auto open = handles_.find(handle);
  // Closing a read-write handle goes into hold_calls so tests can check it against the lock and
  // dismount order.
  if (open != handles_.end() && open->second.access == Access::kReadWrite) {
    hold_calls.push_back(open->second.path + " close");
  }
  handles_.erase(handle);
}

std::uint32_t FakeSptiPlatform::Control(DeviceHandle handle, std::uint32_t code, void* in, std::uint32_t in_size,
                                        void* out, std::uint32_t out_size, std::uint32_t& returned) {
  std::unique_lock lock(mutex_);
  // Throws before any other check, whatever the code.
  if (control_throws) throw std::bad_alloc();
  // Only pass-through blocks while held; the wait releases mutex_ so other calls run, and the
  // notify wakes WaitForHeldRequest.
  if (code == kIoctlScsiPassThroughDirect && held_) {
    ++waiting_;
    gate_.notify_all();
    gate_.wait(lock, [this] { return !held_; });
    --waiting_;
  }
  // Looked up after the hold, so a handle closed while blocked gets kErrorInvalidHandle.
  const auto open = handles_.find(handle);
  if (open == handles_.end()) return kErrorInvalidHandle;
  const std::string path = open->second.path;
  FakeDevice& device = devices.at(path);
  if (device.removed) return kErrorDeviceNotConnected;

  // A scripted nonzero error returns before mounted is read or changed; a successful dismount
  // makes later "is mounted" calls fail.
  if (const std::string name = HoldCallName(code, in, in_size); !name.empty()) {
    hold_calls.push_back(path + " " + name);
    const auto scripted = device.hold_errors.find(name);
    if (scripted != device.hold_errors.end() && scripted->second != 0) return scripted->second;
    if (name == "is mounted") return device.mounted ? 0 : kErrorInvalidFunction;
    if (name == "dismount") device.mounted = false;
    return 0;
  }

  switch (code) {
    case kIoctlStorageQueryProperty: return Describe(device, in, in_size, out, out_size, returned);
    case kIoctlScsiGetAddress:
      if (device.address_error != 0) return device.address_error;
      if (out_size < sizeof(ScsiAddress)) return kErrorInvalidParameter;
      std::memcpy(out, &device.address, sizeof(ScsiAddress));
      returned = sizeof(ScsiAddress);
      return 0;
    case kIoctlScsiPassThroughDirect:
      // The request needs data access, which only a handle opened for reading and writing has.
      if (open->second.access != Access::kReadWrite) return kErrorAccessDenied;
      // Direct pass-through reads and writes the same block, so the two buffers must match.
      if (in != out) return kErrorInvalidParameter;
      // Set before PassThrough runs, so it holds out_size even when PassThrough returns an error.
      returned = out_size;
      return PassThrough(path, device, in, in_size, out_size);
    default: return kErrorInvalidFunction;
  }
}

std::uint32_t FakeSptiPlatform::Describe(const FakeDevice& device, void* in, std::uint32_t in_size, void* out,
                                         std::uint32_t out_size, std::uint32_t& returned) {
  if (device.descriptor_error != 0) return device.descriptor_error;
  StoragePropertyQuery query{};
  if (in == nullptr || in_size < sizeof query) return kErrorInvalidParameter;
  std::memcpy(&query, in, sizeof query);
  // Only a standard query for the device property is answered.
  if (query.PropertyId != kStorageDeviceProperty || query.QueryType != kPropertyStandardQuery) {
    return kErrorInvalidFunction;
  }
  const std::vector<std::uint8_t> block = DescriptorBlock(device);
  // No partial copy: a buffer smaller than the whole descriptor gets an error.
  if (out_size < block.size()) return kErrorInvalidParameter;
  std::memcpy(out, block.data(), block.size());
  returned = static_cast<std::uint32_t>(block.size());
  return 0;
}

std::uint32_t FakeSptiPlatform::PassThrough(const std::string& path, const FakeDevice&, void* block,
                                            std::uint32_t in_size, std::uint32_t out_size) {
  ScsiPassThroughDirect request{};
  if (in_size < sizeof request || out_size != in_size) return kErrorInvalidParameter;
  std::memcpy(&request, block, sizeof request);
  // The CDB must be 1 to sizeof Cdb bytes, and the sense area must lie after the header and inside
  // the block.
  if (request.Length != sizeof request || request.CdbLength == 0 || request.CdbLength > sizeof request.Cdb ||
      request.DataIn > kDataUnspecified || request.SenseInfoOffset < sizeof request ||
      std::size_t{request.SenseInfoOffset} + request.SenseInfoLength > in_size) {
    return kErrorInvalidParameter;
  }
  const bool moves = request.DataTransferLength != 0;
  // Any transfer needs a non-null buffer aligned to kAdapterAlignment.
  if (moves && (request.DataBuffer == nullptr ||
                reinterpret_cast<std::uintptr_t>(request.DataBuffer) % kAdapterAlignment != 0)) {
    return kErrorInvalidParameter;
  }
  auto* data = static_cast<std::uint8_t*>(request.DataBuffer);

  ReceivedRequest received;
  received.path = path;
  received.data_in = request.DataIn;
  received.length = request.DataTransferLength;
  received.timeout_seconds = request.TimeOutValue;
  received.cdb.assign(request.Cdb, request.Cdb + request.CdbLength);
  received.sense_room = request.SenseInfoLength;
  received.path_id = request.PathId;
  received.target_id = request.TargetId;
  received.lun = request.Lun;
  // Outgoing bytes are captured before the answer is applied, so tests see what was sent.
  if (moves && request.DataIn == kDataOut) received.data_out.assign(data, data + request.DataTransferLength);
  received.on_caller_thread = std::this_thread::get_id() == caller_;
  requests.push_back(received);

  // A scripted answer serves exactly one request; later ones fall back to the defaults.
  const DriveAnswer answer = next_answer ? *next_answer : DefaultAnswer(request.Cdb[0]);
  next_answer.reset();
  // The request is already recorded, and the block is left unchanged.
  if (answer.control_error != 0) return answer.control_error;

  std::uint32_t moved = 0;
  if (moves && request.DataIn == kDataIn) {
    // Clamped to both sizes: a 96-byte read answered with 36 bytes reports 36.
    moved = static_cast<std::uint32_t>(std::min<std::size_t>(request.DataTransferLength, answer.data_in.size()));
    if (moved != 0) std::memcpy(data, answer.data_in.data(), moved);
  } else if (moves && request.DataIn == kDataOut) {
    // data_out_taken can report a short write: 2048 requested with 512 taken reports 512, and with
    // no value the full 2048.
    moved = std::min(request.DataTransferLength, answer.data_out_taken.value_or(request.DataTransferLength));
  }
  // Stays zero when no data moves or the direction is unspecified.
  request.DataTransferLength = moved;
  request.ScsiStatus = answer.scsi_status;
  // Sense is clamped to the room given: an 18-byte sense with 14 bytes of room writes 14.
  const auto sense = static_cast<std::uint8_t>(std::min<std::size_t>(request.SenseInfoLength, answer.sense.size()));
  if (sense != 0) std::memcpy(static_cast<std::uint8_t*>(block) + request.SenseInfoOffset, answer.sense.data(), sense);
  request.SenseInfoLength = sense;
  // Written last so the caller's header receives the updated length, status and sense length.
  std::memcpy(block, &request, sizeof request);
  return 0;
}

bool FakeSptiPlatform::StartWorker(void (*work)(void*), void* context) {
  std::lock_guard lock(mutex_);
  // Clearing workers_start makes thread start fail without running work.
  if (!workers_start) return false;
  workers_.emplace_back(work, context);
  return true;
}

// The event is only recorded in signalled.
void FakeSptiPlatform::SignalEvent(void* event) {
  std::lock_guard lock(mutex_);
  signalled.push_back(event);
}

void FakeSptiPlatform::Tell(const std::string& text) {
  std::lock_guard lock(mutex_);
  told.push_back(text);
}

}  // namespace kalibrex::aspi_spti::testing
