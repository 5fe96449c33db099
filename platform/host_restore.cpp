#include "platform/host_restore.h"

#include <atomic>

namespace Zephorama::platform {

namespace {

std::atomic<RestoreHostForExit> g_restore_at_exit{nullptr};
std::atomic<RestoreHostForCrash> g_restore_at_crash{nullptr};

}  // namespace

void SetHostRestore(RestoreHostForExit at_exit, RestoreHostForCrash at_crash) {
  g_restore_at_exit.store(at_exit);
  g_restore_at_crash.store(at_crash);
}

HostRestoreNote RestoreHostAtExit() {
  const RestoreHostForExit restore = g_restore_at_exit.load();
  return restore != nullptr ? restore() : HostRestoreNote{};
}

void RestoreHostAtCrash() {
  if (const RestoreHostForCrash restore = g_restore_at_crash.load()) restore();
}

}  // namespace Zephorama::platform
