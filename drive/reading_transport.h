// A transport that lets only commands that read reach a drive, for --list and the dry run's capture. Whatever
// else is asked of it is refused before the layer sees it, and every command is shown to an observer.
#pragma once

#include <functional>

#include "drive/command.h"

namespace kalibrex {

// INQUIRY, TEST UNIT READY, and the vendor commands that read: the drive information (F3 0E 02), the probe
// (F3 0F 00) and a parameter page (F3 0F 02). Nothing that moves data out.
bool IsReadingCommand(const CommandRequest& block);

class ReadingTransport : public DriveTransport {
 public:
  // `sent` is false for a command that was refused; `succeeded` is the layer's answer.
  using Observer = std::function<void(const CommandRequest& block, bool sent, bool succeeded)>;

  ReadingTransport(DriveTransport& inner, Observer observer);
  void Prepare(const CommandRequest& block) override;
  bool Execute(const CommandRequest& block, bool processMessages) override;
  bool SetTimeout(std::uint32_t seconds) override;

 private:
  DriveTransport& inner_;
  Observer observer_;
};

}  // namespace kalibrex
