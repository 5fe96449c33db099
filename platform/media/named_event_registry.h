#pragma once
// Events known by name across the process: opening a name that is open
// elsewhere gives the same event; a name whose every holder has let go
// starts afresh (not set) when it is opened again.
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "platform/media/sync_event.h"

namespace Zephorama::platform {

class NamedEventRegistry {
 public:
  static NamedEventRegistry& Instance();

  // The event of that name; created with `reset` when none is open (an
  // open event keeps the reset mode it was created with).
  std::shared_ptr<SyncEvent> Open(const std::string& name, EventReset reset);

 private:
  std::mutex lock_;
  std::map<std::string, std::weak_ptr<SyncEvent>> events_;  // guarded by lock_
};

}  // namespace Zephorama::platform
