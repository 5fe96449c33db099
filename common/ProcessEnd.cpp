#include "common/ProcessEnd.h"

#include <chrono>

#include "common/LogManager.h"
#include "platform/process_exit.h"

namespace Zephorama::GAMESERVER {

namespace {

constexpr std::chrono::milliseconds kMaxFlushWait{3000};

}  // namespace

void TerminateAfterLogFlush(int exit_code) {
  platform::TerminateProcessAfterFlush(
      exit_code, [] { LogManager::instance().Shutdown(); }, kMaxFlushWait);
}

}  // namespace Zephorama::GAMESERVER
