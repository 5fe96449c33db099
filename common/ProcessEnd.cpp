#include "common/ProcessEnd.h"

#include <chrono>

#include "common/LogManager.h"
#include "common/LogMessage.h"
#include "platform/clean_exit_names.h"
#include "platform/process_exit.h"

namespace Zephorama::GAMESERVER {

namespace {

constexpr std::chrono::milliseconds kMaxFlushWait{3000};
constexpr int kInfoLevel = 2;

}  // namespace

void TerminateAfterLogFlush(int exit_code) {
  if (exit_code == 0) {
    const std::size_t removed = platform::RemoveNamesOfCleanExit();
    if (removed > 0) ZEB_LOG(kInfoLevel) << "[ProcessEnd] removed " << removed << " shared names of this agent";
  }
  platform::TerminateProcessAfterFlush(
      exit_code, [] { LogManager::instance().Shutdown(); }, kMaxFlushWait);
}

}  // namespace Zephorama::GAMESERVER
