/*
 * Records each request of the simulated drive as one JSON object per line, appended to a file
 * under a mutex. Every public recorder first checks IsOpen, so nothing is built or hashed without
 * a file. It then joins fragments from the helpers below and hands them to Write, which puts the
 * running `seq` first, writes the line and flushes it under the lock. Open goes through Close, so
 * each newly opened file numbers its lines from 0 again.
 */
#include "platform/sim-drive/transcript.h"

#include "platform/sim-drive/hex.h"
#include "platform/sim-drive/sha256.h"

namespace kalibrex::sim_drive {

namespace {

// Every helper returns a fragment that starts with a comma, so fragments can be joined straight
// after the "seq" field that Write puts first; Field("ha", 2) gives ,"ha":2.
std::string Field(const char* name, std::uint64_t value) {
  return std::string(",\"") + name + "\":" + std::to_string(value);
}

std::string Field(const char* name, const std::string& text) {
  // Only op names and hex digits are written, none of which needs escaping.
  return std::string(",\"") + name + "\":\"" + text + "\"";
}

std::string BoolField(const char* name, bool value) {
  return std::string(",\"") + name + "\":" + (value ? "true" : "false");
}

std::string Op(const char* op) { return std::string(",\"op\":\"") + op + "\""; }

// The uint8_t values take the uint64_t overload of Field, so they are written as numbers, not as
// characters.
std::string Address(std::uint8_t ha, std::uint8_t target, std::uint8_t lun) {
  return Field("ha", ha) + Field("target", target) + Field("lun", lun);
}

}  // namespace

bool Transcript::Open(const std::string& path) {
  Close();
  // Close has already run, so an empty path leaves file_ null and every recorder drops its line,
  // yet Open still reports success.
  if (path.empty()) return true;
  std::lock_guard lock(mutex_);
  // Binary mode keeps "\n" as written, and append mode keeps earlier runs' lines in front.
  file_ = std::fopen(path.c_str(), "ab");  // one "\n" per line on every system
  return file_ != nullptr;
}

void Transcript::Close() {
  std::lock_guard lock(mutex_);
  if (file_) std::fclose(file_);
  file_ = nullptr;
  seq_ = 0;
}

bool Transcript::IsOpen() {
  std::lock_guard lock(mutex_);
  return file_ != nullptr;
}

void Transcript::Write(const std::string& fields) {
  std::lock_guard lock(mutex_);
  if (!file_) return;
  // `seq_` advances only for a line that is really written, and under the lock, so the numbers
  // follow file order without gaps even with two writing threads.
  const std::string line = "{\"seq\":" + std::to_string(seq_++) + fields + "}\n";
  std::fwrite(line.data(), 1, line.size(), file_);
  std::fflush(file_);
}

void Transcript::SupportInfo(std::uint32_t result) {
  // Write checks file_ again under the lock, because Close may run between this check and the
  // write.
  if (!IsOpen()) return;
  Write(Op("support_info") + Field("result", result));
}

void Transcript::HaInquiry(std::uint8_t ha, std::uint8_t status) {
  if (!IsOpen()) return;
  Write(Op("ha_inquiry") + Field("ha", ha) + Field("status", status));
}

void Transcript::GetDevType(std::uint8_t ha, std::uint8_t target, std::uint8_t lun, std::uint8_t status,
                            std::uint8_t device_type) {
  if (!IsOpen()) return;
  Write(Op("get_dev_type") + Address(ha, target, lun) + Field("status", status) + Field("device_type", device_type));
}

void Transcript::Timeouts(bool set, std::uint8_t ha, std::uint8_t target, std::uint8_t lun,
                          std::uint32_t timeout_half_s, std::uint8_t status) {
  if (!IsOpen()) return;
  // `set` picks the op name; the rest of the line is the same for both directions.
  Write(Op(set ? "set_timeouts" : "get_timeouts") + Address(ha, target, lun) + Field("timeout_half_s", timeout_half_s) +
        Field("status", status));
}

void Transcript::Exec(const ExecLine& line) {
  if (!IsOpen()) return;
  // The digest is taken before the lock: a 64 KB chunk should not hold up the other thread's lines.
  const std::string digest = Sha256Hex(line.data);
  Write(Op("exec") + Address(line.ha, line.target, line.lun) + Field("cdb", ToHex(line.cdb)) +
        Field("flags", line.flags) + Field("buf_len", line.buf_len) + Field("data_len", line.data.size()) +
        Field("data_sha256", digest) + Field("status", line.status) + Field("sense_key", line.sense_key) +
        BoolField("on_worker", line.on_worker));
}

void Transcript::HoldDevice(std::uint8_t ha, std::uint8_t target, std::uint8_t lun, bool hold, std::uint8_t status) {
  if (!IsOpen()) return;
  Write(Op("hold_device") + Address(ha, target, lun) + BoolField("hold", hold) + Field("status", status));
}

void Transcript::UnknownRequest(std::uint8_t cmd, std::uint8_t status) {
  if (!IsOpen()) return;
  Write(Op("unknown") + Field("cmd", cmd) + Field("status", status));
}

}  // namespace kalibrex::sim_drive
