// The window seam of the drive and update code, carried out on the main form.
#pragma once

namespace kalibrex {

// Installs the main form's front end (idempotent). Calls that need the form do nothing while it does not exist.
void InstallFormFrontEnd();

}  // namespace kalibrex
