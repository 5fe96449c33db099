#pragma once
// One named work item for the session handler's work thread.
#include <functional>
#include <string>

namespace Zephorama::GAMESERVER {

struct PendingWork {
  std::function<void()> func;
  std::string name;
};

}  // namespace Zephorama::GAMESERVER
