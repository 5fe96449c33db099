/*
 * Runs the system's shutdown command through RunProcess, with no time limit set, and blocks until
 * it ends; kRequested means only that the command exited with status 0.
 */
#include "platform/power_off.h"

#include <cstdio>

#include "platform/process_spawn.h"

namespace Zephorama::platform {

PowerOffResult PowerOffHost() {
  std::fflush(nullptr);
  SpawnRequest request;
  request.program = "shutdown";
  request.search_path = true;
  request.arguments = {"shutdown", "-P", "now"};
  const SpawnResult result = RunProcess(request);
  return result.outcome == SpawnOutcome::kExited && result.exit_status == 0 ? PowerOffResult::kRequested
                                                                            : PowerOffResult::kFailed;
}

}  // namespace Zephorama::platform
