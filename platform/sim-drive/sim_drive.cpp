/*
 * Models one drive's answers to classified CDBs. Execute counts each command, finds the scenario
 * faults that fire on it, and runs it unless a failing fault stops it, adding up the delays.
 * Commands change state kept in the object: written pages, the flash image, the reported revision,
 * and the UNIT ATTENTION and NOT READY countdowns that a commit starts.
 */
#include "platform/sim-drive/sim_drive.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace kalibrex::sim_drive {

namespace {

constexpr std::uint16_t kIdentityPage = 7;

DriveAnswer Good(std::size_t moved = 0) {
  DriveAnswer answer;
  answer.moved = moved;
  return answer;
}

DriveAnswer CheckCondition(Sense sense) {
  DriveAnswer answer;
  answer.status = aspi::SS_ERR;
  answer.targ_stat = aspi::STATUS_CHKCOND;
  answer.sense = sense;
  return answer;
}

// With sense, this is a CHECK CONDITION carrying the scenario's status. Without sense, it sets
// ha_stat to kHaStatNoAnswer. moved is kept so that an executed fault still reports its data.
DriveAnswer Failure(const FailureSpec& failure, std::size_t moved) {
  DriveAnswer answer = failure.sense ? CheckCondition(*failure.sense) : DriveAnswer{};
  answer.status = failure.status;
  if (!failure.sense) answer.ha_stat = kHaStatNoAnswer;
  answer.moved = moved;
  return answer;
}

// Moves the smallest of the answer, the allowed length and the buffer: a 36-byte answer,
// allocation 96, a 64-byte buffer moves 36.
std::size_t CopyIn(std::span<const std::uint8_t> answer, std::size_t allowed, std::span<std::uint8_t> buffer) {
  const std::size_t n = std::min({answer.size(), allowed, buffer.size()});
  if (n) std::memcpy(buffer.data(), answer.data(), n);
  return n;
}

std::span<const std::uint8_t> TakeOut(std::uint32_t length, std::span<const std::uint8_t> buffer) {
  return buffer.first(std::min<std::size_t>(length, buffer.size()));
}

}  // namespace

SimDrive::SimDrive(DriveSpec spec) : spec_(std::move(spec)), inquiry_(spec_.inquiry) {
  pages_[kIdentityPage] = spec_.page7;
}

DriveAnswer SimDrive::Execute(const Cdb& cdb, std::span<std::uint8_t> buffer) {
  const CommandKind kind = Classify(cdb);
  // Counted before faults are checked, so the first INQUIRY counts as 1 and matches nth 1.
  Count(kind, cdb);
  double delay_s = 0;
  const FaultSpec* failing = nullptr;
  // Every firing fault adds its delay, but only the first failing one in scenario order decides
  // the answer.
  for (const FaultSpec& fault : spec_.faults) {
    if (!Fires(fault, kind, cdb)) continue;
    delay_s += fault.delay_s;
    if (fault.fail && !failing) failing = &fault;
  }
  DriveAnswer answer;
  // An execute fault runs the command first, so pages, flash and commit state change even though a
  // failure is reported.
  if (!failing || failing->execute) answer = Perform(kind, cdb, buffer);
  if (failing) {
    // The command's own delay, such as a commit's, survives under the failure answer.
    const double own_delay = answer.delay_s;
    answer = Failure(failing->failure, answer.moved);
    answer.delay_s = own_delay;
  }
  answer.delay_s += delay_s;
  return answer;
}

void SimDrive::Count(CommandKind kind, const Cdb& cdb) {
  if (kind == CommandKind::kUnknown) return;
  ++kind_counts_[static_cast<std::size_t>(kind)];
  if (kind == CommandKind::kWriteBuffer) ++write_buffer_mode_counts_[WriteBufferMode(cdb)];
}

bool SimDrive::Fires(const FaultSpec& fault, CommandKind kind, const Cdb& cdb) const {
  if (fault.kind != kind) return false;
  std::uint32_t seen = kind_counts_[static_cast<std::size_t>(kind)];
  if (fault.mode) {
    if (WriteBufferMode(cdb) != *fault.mode) return false;
    seen = write_buffer_mode_counts_[*fault.mode];
  }
  // Fires while the count is in [nth, nth + count): nth 3 with count 2 fires on the third and
  // fourth. Since seen >= nth is tested first, the subtraction cannot wrap.
  return seen >= fault.nth && (fault.count == 0 || seen - fault.nth < fault.count);
}

DriveAnswer SimDrive::Perform(CommandKind kind, const Cdb& cdb, std::span<std::uint8_t> buffer) {
  if (kind == CommandKind::kUnknown) return CheckCondition(kIllegalOpcode);
  // With vendor commands off, every vendor command answers like an unknown opcode before any of it
  // runs.
  if (IsVendorCommand(kind) && !spec_.vendor_commands) return CheckCondition(kIllegalOpcode);
  switch (kind) {
    case CommandKind::kInquiry: return Inquiry(cdb, buffer);
    case CommandKind::kTestUnitReady: return TestUnitReady();
    case CommandKind::kReadDriveInfo: return Good(CopyIn(spec_.drive_info, kInfoBlockSize, buffer));
    case CommandKind::kProbeVendor:
      // Acceptance is the whole answer: the drive returns no data, whatever length was asked for.
      return spec_.vendor_probe ? Good() : CheckCondition(kIllegalOpcode);
    case CommandKind::kReadPage: return ReadPage(cdb, buffer);
    case CommandKind::kWritePage: return WritePage(cdb, buffer);
    case CommandKind::kCommit: return Commit();
    case CommandKind::kDownloadChunk: return Download(CdbField(cdb, 4, 4), CdbField(cdb, 8, 2), buffer);
    case CommandKind::kWriteBuffer: return WriteBuffer(cdb, buffer);
    case CommandKind::kPrepareDownload: return Good();
    case CommandKind::kUnknown: break;
  }
  return CheckCondition(kIllegalOpcode);
}

DriveAnswer SimDrive::Inquiry(const Cdb& cdb, std::span<std::uint8_t> buffer) {
  // A commit's NOT READY countdown is used up first, one failure for each INQUIRY.
  if (inquiry_failures_due_ > 0) {
    --inquiry_failures_due_;
    return CheckCondition(kBecomingReady);
  }
  // Cut to inquiry_length, then by CopyIn to the CDB's allocation byte and the buffer.
  const std::span<const std::uint8_t> answer(inquiry_.data(), std::min(spec_.inquiry_length, inquiry_.size()));
  return Good(CopyIn(answer, cdb[4], buffer));
}

DriveAnswer SimDrive::TestUnitReady() {
  if (unit_attentions_due_ == 0) return Good();
  --unit_attentions_due_;
  return CheckCondition(kPowerOnReset);
}

DriveAnswer SimDrive::ReadPage(const Cdb& cdb, std::span<std::uint8_t> buffer) {
  const auto page = static_cast<std::uint16_t>(CdbField(cdb, 5, 2));
  const auto found = pages_.find(page);
  static const Block kBlank{};
  // A page never written reads as 128 zero bytes.
  return Good(CopyIn(found == pages_.end() ? kBlank : found->second, CdbField(cdb, 7, 2), buffer));
}

DriveAnswer SimDrive::WritePage(const Cdb& cdb, std::span<std::uint8_t> buffer) {
  const auto page = static_cast<std::uint16_t>(CdbField(cdb, 5, 2));
  const auto sent = TakeOut(CdbField(cdb, 7, 2), buffer);
  // try_emplace creates a zeroed page on its first write, so a short first write leaves the rest
  // zero.
  Block& stored = pages_.try_emplace(page).first->second;
  // A page is 128 bytes; a longer write keeps the first 128, a shorter one changes only what it sends.
  std::memcpy(stored.data(), sent.data(), std::min(sent.size(), stored.size()));
  return Good(sent.size());
}

DriveAnswer SimDrive::Download(std::uint32_t offset, std::uint32_t length, std::span<std::uint8_t> buffer) {
  const auto sent = TakeOut(length, buffer);
  // Out-of-range offsets fail with nothing written, because FlashImage::Write checks the whole
  // span first.
  if (!flash_.Write(offset, sent)) return CheckCondition(kInvalidFieldInCdb);
  flash_changed_ = flash_changed_ || !sent.empty();
  return Good(sent.size());
}

DriveAnswer SimDrive::WriteBuffer(const Cdb& cdb, std::span<std::uint8_t> buffer) {
  const std::uint32_t offset = CdbField(cdb, 3, 3);
  const std::uint32_t length = CdbField(cdb, 6, 3);
  switch (WriteBufferMode(cdb)) {
    case 0x01:  // vendor specific: opens a download sequence; nothing to keep
      return Good(TakeOut(length, buffer).size());
    case 0x06: return Download(offset, length, buffer);
    case 0x07: {
      // Mode 7 downloads and then commits. A failed download skips the commit, and the commit's
      // answer reports the bytes the download moved.
      DriveAnswer download = Download(offset, length, buffer);
      if (download.status != aspi::SS_COMP) return download;
      DriveAnswer saved = Commit();
      saved.moved = download.moved;
      return saved;
    }
    default: return CheckCondition(kInvalidFieldInCdb);
  }
}

DriveAnswer SimDrive::Commit() {
  const CommitSpec& commit = spec_.commit;
  // The revision sits at INQUIRY bytes 32..35, so a 34-byte raw answer takes only two of its
  // bytes.
  if (commit.revision_after && inquiry_.size() > 32) {
    const std::size_t n = std::min<std::size_t>(4, inquiry_.size() - 32);
    std::copy_n(commit.revision_after->begin(), n, inquiry_.begin() + 32);
  }
  // Every commit, failed or not, restarts both countdowns and saves the flash.
  unit_attentions_due_ = commit.unit_attentions;
  inquiry_failures_due_ = commit.inquiry_failures;
  SaveFlash();
  DriveAnswer answer = commit.succeeds ? Good() : Failure(commit.failure, 0);
  answer.delay_s = commit.delay_s;
  return answer;
}

void SimDrive::SaveFlash() {
  // Cleared before saving, so a failed write is only reported and SaveFlashIfChanged does not
  // retry it.
  flash_changed_ = false;
  if (spec_.flash_file.empty()) return;
  if (!flash_.SaveTo(spec_.flash_file)) {
    std::fprintf(stderr, "sim-drive: cannot write the flash image to %s\n", spec_.flash_file.c_str());
  }
}

}  // namespace kalibrex::sim_drive
