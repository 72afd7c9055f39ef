/*
 * Serves one ring command by running it on the drive model and turning the result into a ring
 * answer. The data is staged in a buffer as long as all segments together: for data-out it is
 * filled from the shared area before the drive runs, and for data-in the bytes the drive reports
 * moved are scattered back. Sense becomes CHECK CONDITION. Each served command adds one transcript
 * line.
 */
#include "platform/drive-tcmu/drive_server.h"

#include <algorithm>
#include <vector>

namespace kalibrex::drive_tcmu {

using namespace sim_drive;

namespace {

std::uint8_t DirectionFlags(DataDirection direction) {
  switch (direction) {
    case DataDirection::kIn: return aspi::SRB_DIR_IN;
    case DataDirection::kOut: return aspi::SRB_DIR_OUT;
    case DataDirection::kNone: break;
  }
  return 0;
}

}  // namespace

RingAnswer DriveServer::Serve(const RingCommand& command, std::span<std::uint8_t> area) {
  Cdb cdb{};
  std::copy_n(command.cdb.begin(), cdb.size(), cdb.begin());
  const DataPhase phase = DataPhaseOf(cdb);
  // The buffer the initiator gave, as the ASPI layer's record would carry it.
  std::vector<std::uint8_t> buffer(DataLength(command.segments));
  RingAnswer ring_answer;
  // A data-out whose segments leave the area ends with TASK ABORTED before the drive runs, and no
  // transcript line is written for it.
  if (phase.direction == DataDirection::kOut && !Gather(area, command.segments, buffer)) {
    ring_answer.scsi_status = kStatusTaskAborted;
    return ring_answer;
  }

  const DriveAnswer answer = drive_.Execute(cdb, buffer);
  if (answer.delay_s > 0) sleep_(answer.delay_s);
  // The drive's count is clamped to the buffer so first(moved) cannot overrun: a drive reporting
  // 600 bytes on a 512-byte buffer scatters, reports and logs 512.
  const std::size_t moved = std::min(answer.moved, buffer.size());
  if (phase.direction == DataDirection::kIn) {
    Scatter(area, command.segments, std::span<const std::uint8_t>(buffer).first(moved));
    ring_answer.read_len = static_cast<std::uint32_t>(moved);
  }

  std::uint8_t sense_key = 0;
  if (answer.sense) {
    const auto sense = FixedFormatSense(*answer.sense);
    ring_answer.sense.assign(sense.begin(), sense.end());
    ring_answer.scsi_status = aspi::STATUS_CHKCOND;
    // Byte 2 of fixed-format sense carries the sense key, and that byte goes into the transcript
    // line.
    sense_key = sense[2];
  } else if (answer.status != aspi::SS_COMP) {
    // Without sense, a target status other than GOOD is passed on, and otherwise TASK ABORTED ends
    // the command without starting the kernel's error recovery.
    ring_answer.scsi_status = answer.targ_stat != aspi::STATUS_GOOD ? answer.targ_stat : kStatusTaskAborted;
  }

  ExecLine line;
  line.ha = address_.ha;
  line.target = address_.target;
  line.lun = address_.lun;
  line.cdb = cdb;
  line.flags = DirectionFlags(phase.direction);
  line.buf_len = static_cast<std::uint32_t>(buffer.size());
  line.data = std::span<const std::uint8_t>(buffer).first(moved);
  line.status = answer.status;
  line.sense_key = sense_key;
  transcript_.Exec(line);
  return ring_answer;
}

}  // namespace kalibrex::drive_tcmu
