// DriveTransport over the ASPI layer's execute and time-out requests.
#pragma once

#include "drive/command.h"
#include "platform/aspi/aspi_records.h"

namespace kalibrex {

class AspiTransport : public DriveTransport {
 public:
  void Prepare(const CommandRequest& block) override;
  bool Execute(const CommandRequest& block, bool processMessages) override;
  bool SetTimeout(std::uint32_t seconds) override;

  const aspi::SRB_ExecSCSICmd& Record() const { return record_; }

 private:
  aspi::SRB_ExecSCSICmd record_{};
};

AspiTransport& TheAspiTransport();

}  // namespace kalibrex
