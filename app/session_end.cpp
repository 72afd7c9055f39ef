/*
 * Called by the session-end handler; the file is closed and cleared, so start-up's own final write
 * finds no file.
 */
#include "app/session_end.h"

#include <cstdio>

#include "app/startup.h"
#include "drive/command.h"
#include "frontend/exit_codes.h"
#include "update/update_run.h"

namespace kalibrex {

void WriteExitCodeAtSessionEnd() {
  if (UpdateRunActive()) ExitCode = LongCommandMode ? kExitNothingFits : kExitDownloadFailed;
  if (!ExitCodeFile) return;
  std::fprintf(ExitCodeFile, "%d \n", ExitCode);
  std::fclose(ExitCodeFile);
  ExitCodeFile = nullptr;
}

}  // namespace kalibrex
