/*
 * Collects the names of shared memory and named events, from any thread, and removes them when the
 * process exits cleanly. A name registered twice is kept once per kind.
 */
#include "platform/clean_exit_names.h"

#include <mutex>
#include <set>
#include <string>
#include <utility>

#include "platform/named_event.h"
#include "platform/shared_memory.h"

namespace Zephorama::platform {

namespace {

std::mutex& NamesLock() {
  static std::mutex lock;
  return lock;
}

// Guarded by NamesLock().
std::set<std::pair<NamedObjectKind, std::string>>& Names() {
  static std::set<std::pair<NamedObjectKind, std::string>> names;
  return names;
}

}  // namespace

void RemoveNameAtCleanExit(NamedObjectKind kind, std::string_view name) {
  std::lock_guard<std::mutex> guard(NamesLock());
  Names().emplace(kind, std::string(name));
}

std::size_t RemoveNamesOfCleanExit() {
  std::set<std::pair<NamedObjectKind, std::string>> names;
  {
    std::lock_guard<std::mutex> guard(NamesLock());
    // The swap empties the shared set, so a second call removes nothing again, and the removals
    // run without the lock.
    names.swap(Names());
  }
  std::size_t removed = 0;
  for (const auto& [kind, name] : names) {
    const bool gone = kind == NamedObjectKind::kSharedMemory ? RemoveSharedMemory(name) : NamedEvent::Remove(name);
    removed += gone ? 1 : 0;
  }
  return removed;
}

}  // namespace Zephorama::platform
