/*
 * Keeps a fixed table of restorer pairs that fills from the front and never shrinks. Only adding
 * takes the mutex; a crash handler that waited for it could hang if the interrupted thread held
 * it.
 */
#include "platform/host_restore.h"

#include <atomic>
#include <mutex>

namespace Zephorama::platform {

namespace {

// Filled in order and published by the count, so that a signal handler
// reads them without a lock.
std::atomic<RestoreHostForExit> g_restore_at_exit[kMaxHostRestorers];
std::atomic<RestoreHostForCrash> g_restore_at_crash[kMaxHostRestorers];
std::atomic<std::size_t> g_restorers{0};
std::mutex g_adding;

}  // namespace

bool AddHostRestore(RestoreHostForExit at_exit, RestoreHostForCrash at_crash) {
  std::lock_guard<std::mutex> guard(g_adding);
  const std::size_t count = g_restorers.load();
  if (count == kMaxHostRestorers) return false;
  g_restore_at_exit[count].store(at_exit);
  g_restore_at_crash[count].store(at_crash);
  // Stored last, so a reader that sees the new count also finds both pointers of that slot set.
  g_restorers.store(count + 1);
  return true;
}

std::vector<HostRestoreNote> RestoreHostAtExit() {
  std::vector<HostRestoreNote> notes;
  const std::size_t count = g_restorers.load();
  for (std::size_t index = 0; index < count; ++index) {
    const RestoreHostForExit restore = g_restore_at_exit[index].load();
    // A part may pass null for an end at which it has nothing to do; the crash loop skips null as
    // well.
    if (restore == nullptr) continue;
    HostRestoreNote note = restore();
    // A note without text is dropped even if its failed flag is set.
    if (!note.text.empty()) notes.push_back(std::move(note));
  }
  return notes;
}

void RestoreHostAtCrash() {
  const std::size_t count = g_restorers.load();
  for (std::size_t index = 0; index < count; ++index) {
    if (const RestoreHostForCrash restore = g_restore_at_crash[index].load()) restore();
  }
}

}  // namespace Zephorama::platform
