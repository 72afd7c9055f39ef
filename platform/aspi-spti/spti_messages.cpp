/*
 * Sorts Windows errors into the kinds of trouble the user is told about and builds the text for
 * each kind. OpenTrouble returns a kind other than kNone for every error, so any failed open is
 * told. CommandTrouble returns only kNotAdministrator, kRemoved or kNone, and leaves other
 * failures to the command's own result. IsGone groups the errors that mean the device has gone.
 */
#include "platform/aspi-spti/spti_messages.h"

#include "platform/aspi-spti/spti_records.h"

namespace kalibrex::aspi_spti {
namespace {

// The same errors that ApplyWindowsError reports as HASTAT_SEL_TO.
bool IsGone(std::uint32_t error) {
  switch (error) {
    case kErrorFileNotFound:
    case kErrorPathNotFound:
    case kErrorNoSuchDevice:
    case kErrorDeviceNotConnected:
    case kErrorDeviceRemoved: return true;
    default: return false;
  }
}

}  // namespace

Trouble OpenTrouble(std::uint32_t error) {
  if (error == kErrorAccessDenied) return Trouble::kNotAdministrator;
  // At open, a sharing violation or busy answer means another program has the drive, whereas for a
  // command these give kNone.
  if (error == kErrorSharingViolation || error == kErrorBusy) return Trouble::kHeldByOtherProgram;
  // The drive was there when the layer looked for drives.
  if (IsGone(error)) return Trouble::kRemoved;
  // Every other error lands here, so no failed open goes untold.
  return Trouble::kCannotOpen;
}

Trouble CommandTrouble(std::uint32_t error) {
  if (error == kErrorAccessDenied) return Trouble::kNotAdministrator;
  if (IsGone(error)) return Trouble::kRemoved;
  // Time-outs, I/O errors and refusals give kNone and are left to the command's own status.
  return Trouble::kNone;
}

std::string TroubleMessage(Trouble trouble, const std::string& drive, std::uint32_t error) {
  switch (trouble) {
    case Trouble::kNotAdministrator:
      // Windows also answers "access denied" while another program has locked the drive for itself.
      return "Kalibrex may not use the drive " + drive +
             " (access denied).\n"
             "Start Kalibrex as administrator: right-click it and choose Run as administrator. If it already runs "
             "as administrator, another program has locked the drive: close it and start Kalibrex again.";
    case Trouble::kHeldByOtherProgram:
      return "The drive " + drive +
             " is in use by another program.\n"
             "Close burning, playing and other disc programs, then start Kalibrex again.";
    case Trouble::kRemoved:
      return "The drive " + drive +
             " was removed or switched off while Kalibrex was using it.\n"
             "Reconnect it and start Kalibrex again.";
    case Trouble::kCannotOpen:
      // The only kind that shows the raw error number, because the cause is unknown.
      return "Kalibrex cannot open the drive " + drive + " (Windows error " + std::to_string(error) + ").";
    case Trouble::kNone: break;
  }
  // kNone gives an empty text.
  return {};
}

}  // namespace kalibrex::aspi_spti
