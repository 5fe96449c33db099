#include "common/ProcessEnd.h"

#include <chrono>
#include <memory>
#include <vector>

#include "common/LogLevel.h"
#include "common/LogManager.h"
#include "common/LogMessage.h"
#include "platform/clean_exit_names.h"
#include "platform/host_restore.h"
#include "platform/process_exit.h"

namespace Zephorama::GAMESERVER {

namespace {

constexpr std::chrono::milliseconds kMaxFlushWait{3000};
constexpr int kInfoLevel = 2;
constexpr std::chrono::milliseconds kMaxRestoreWait{2000};

// Whatever the exit, the host gets back what the process changed for its
// time (a display that does not answer is not waited for long).
void RestoreHost() {
  auto notes = std::make_shared<std::vector<platform::HostRestoreNote>>();
  if (!platform::RunForAtMost([notes] { *notes = platform::RestoreHostAtExit(); }, kMaxRestoreWait)) {
    ZEB_LOG(loglevel::kError) << "[ProcessEnd] what the agent changed on the host could not be put back within "
                              << kMaxRestoreWait.count() << " ms";
    return;
  }
  for (const platform::HostRestoreNote& note : *notes) {
    ZEB_LOG(note.failed ? loglevel::kWarning : loglevel::kInfo) << "[ProcessEnd] " << note.text;
  }
}

}  // namespace

void TerminateAfterLogFlush(int exit_code) {
  RestoreHost();
  if (exit_code == 0) {
    const std::size_t removed = platform::RemoveNamesOfCleanExit();
    if (removed > 0) ZEB_LOG(kInfoLevel) << "[ProcessEnd] removed " << removed << " shared names of this agent";
  }
  platform::TerminateProcessAfterFlush(
      exit_code, [] { LogManager::instance().Shutdown(); }, kMaxFlushWait);
}

void FlushLogsBeforeEnd() {
  // Whatever did not reach the disk in time is lost with the process.
  platform::RunForAtMost([] { LogManager::instance().Shutdown(); }, kMaxFlushWait);
}

}  // namespace Zephorama::GAMESERVER
