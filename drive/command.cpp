/*
 * Keeps the shared command state (CommandBlock, the buffers, timeout and mode flags) and sends
 * each command through the active transport. Callers call PrepareCommandBlock, which zeroes the
 * block, sets its target and loads the transport record, then fill in the CDB and transfer and
 * call ExecuteCommand. ActiveTransport is the ASPI singleton unless another one has been
 * installed. ResetCommandState returns all of this state to its initial values.
 */
#include "drive/command.h"

#include <cstring>

#include "drive/aspi_transport.h"
#include "drive/enumeration.h"
#include "frontend/run_record.h"
#include "frontend/ui_hooks.h"
#include "platform/os/os.h"

namespace kalibrex {

CommandRequest CommandBlock{};
std::uint8_t TransferBuffer[kTransferBufferSize] = {};
std::uint8_t SenseData[kSenseDataSize] = {};
std::uint32_t CommandTimeout = 0;
bool LongCommandMode = false;
bool CommandFailed = false;
bool FirstAspiCommand = true;
FailedCommand LastFailedCommand{};
bool DriveWriteSent = false;

namespace {

constexpr std::uint8_t kOpcodeWriteBuffer = 0x3B;
constexpr std::uint8_t kOpcodeTestUnitReady = 0x00;

// Out commands, and no-data commands other than TEST UNIT READY, count as changing the drive; In
// commands never do.
bool ChangesDrive(const CommandRequest& block) {
  return block.direction == Direction::Out ||
         (block.direction == Direction::None && block.cdb[0] != kOpcodeTestUnitReady);
}
constexpr std::uint32_t kFirstCommandTimeoutSeconds = 7;

// Runs off the user-interface thread, so it does not process messages. It only sets CommandFailed,
// which ExecuteOnTransport cleared beforehand.
void LongCommandWorker() {
  if (!ActiveTransport().Execute(CommandBlock, false)) CommandFailed = true;
}

bool RunLongCommand() {
  SetAspiTimeout(CommandTimeout);
  ui::SetStatusText("Update...");
  os::WorkerThread worker;
  if (!worker.Start(LongCommandWorker)) return false;
  std::uint32_t steps = 0;
  // Each one-second wait that has not seen the worker finish adds a step and advances the progress
  // bar, which wraps back to its minimum once full.
  while (!worker.WaitFor(1000)) {
    if (ui::ProgressPosition() < ui::ProgressMax()) {
      ui::SetProgressPosition(ui::ProgressPosition() + 1);
      ui::SetStatusText("This may take as long as two minutes. Please wait for the process to complete");
    } else {
      ui::SetProgressPosition(ui::ProgressMin());
    }
    ++steps;
    ui::ProcessMessages();
  }
  worker.Close();
  ui::SetStatusText("Reload");
  ui::SetProgressEnabled(false);
  // Steps count roughly the seconds waited. Example: with CommandTimeout 120, a 121st step reports
  // a time-out and returns false even though the worker has finished.
  if (steps > CommandTimeout) {
    ui::ShowMessage("Time Out", "OK");
    return false;
  }
  return !CommandFailed;
}

// For the run report: what the drive answered to the command that failed last.
void NoteFailedCommand() {
  LastFailedCommand.present = true;
  std::memcpy(LastFailedCommand.cdb, CommandBlock.cdb, sizeof LastFailedCommand.cdb);
  // SenseData byte 2 is stored whole, so any flag bits in it come along with the sense key; bytes
  // 12 and 13 hold the ASC and ASCQ.
  LastFailedCommand.senseKey = SenseData[2];
  LastFailedCommand.asc = SenseData[12];
  LastFailedCommand.ascq = SenseData[13];
}

bool ExecuteOnTransport() {
  CommandFailed = false;
  // DriveWriteSent is set before sending, so a command that then fails still counts as written.
  if (ChangesDrive(CommandBlock)) DriveWriteSent = true;
  // Long mode skips the first-command and WRITE BUFFER time-out handling below; RunLongCommand
  // sets CommandTimeout itself.
  if (LongCommandMode) return RunLongCommand();
  // Only the first command of a run gets the 7-second time-out; ResetCommandState rearms it.
  if (FirstAspiCommand) {
    FirstAspiCommand = false;
    SetAspiTimeout(kFirstCommandTimeoutSeconds);
  } else if (CommandBlock.cdb[0] == kOpcodeWriteBuffer) {
    SetAspiTimeout(CommandTimeout);
  }
  return ActiveTransport().Execute(CommandBlock, true);
}

}  // namespace

namespace {

DriveTransport* g_installedTransport = nullptr;

}  // namespace

DriveTransport& ActiveTransport() { return g_installedTransport ? *g_installedTransport : TheAspiTransport(); }

void InstallTransport(DriveTransport* transport) { g_installedTransport = transport; }

void PrepareCommandBlock() {
  std::memset(&CommandBlock, 0, sizeof CommandBlock);
  // An out-of-range CurrentDevice leaves kNoTarget in the block, and the ASPI transport then
  // refuses to send the command.
  CommandBlock.target = CurrentDevice < DeviceCount ? DeviceList[CurrentDevice] : kNoTarget;
  ActiveTransport().Prepare(CommandBlock);
}

bool ExecuteCommand() {
  const bool succeeded = ExecuteOnTransport();
  // The failed command's CDB and sense are noted before the next PrepareCommandBlock zeroes the
  // block.
  if (!succeeded) NoteFailedCommand();
  return succeeded;
}

bool SetAspiTimeout(std::uint32_t seconds) {
  // A failure shows a status message and returns false.
  if (ActiveTransport().SetTimeout(seconds)) return true;
  ui::SetStatusText("Set command time out fail");
  return false;
}

void ResetCommandState() {
  std::memset(&CommandBlock, 0, sizeof CommandBlock);
  std::memset(TransferBuffer, 0, sizeof TransferBuffer);
  std::memset(SenseData, 0, sizeof SenseData);
  CommandTimeout = 0;
  LongCommandMode = false;
  CommandFailed = false;
  FirstAspiCommand = true;
  LastFailedCommand = FailedCommand{};
  // Clearing the installed transport brings the ASPI transport back.
  g_installedTransport = nullptr;
  DriveWriteSent = false;
}

}  // namespace kalibrex
