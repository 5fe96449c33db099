/*
 * Finds or creates events by name under one lock. The map holds weak pointers, so callers own the
 * events, and an expired entry is refilled at the next Open.
 */
#include "platform/media/named_event_registry.h"

namespace Zephorama::platform {

NamedEventRegistry& NamedEventRegistry::Instance() {
  static NamedEventRegistry registry;
  return registry;
}

std::shared_ptr<SyncEvent> NamedEventRegistry::Open(const std::string& name, EventReset reset) {
  std::lock_guard<std::mutex> guard(lock_);
  std::weak_ptr<SyncEvent>& entry = events_[name];
  std::shared_ptr<SyncEvent> event = entry.lock();
  if (!event) {
    event = std::make_shared<SyncEvent>(reset);
    entry = event;
  }
  return event;
}

}  // namespace Zephorama::platform
