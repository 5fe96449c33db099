#pragma once
// The sink of the process monitor: told of every process that appears or
// ends, and of the monitor's status lines.
#include <cstdint>
#include <string>

namespace Zephorama::GAMESERVER {

class IWMIProcessMonitorNotify {
 public:
  // One process appeared (created) or ended; from_snapshot is true for the
  // processes that already ran when the monitor started. Setting `stop` asks
  // the monitor to stop watching.
  virtual void ProcessNotify(std::uint32_t pid, const std::string& name, bool created, bool from_snapshot,
                             bool& stop) = 0;
  virtual void ProcessNotifyStatus(const std::string& text) = 0;

 protected:
  ~IWMIProcessMonitorNotify() = default;
};

}  // namespace Zephorama::GAMESERVER
