#pragma once
// What the game start manager needs of the core's IO handler while it
// starts a game: holding the new proxy, pausing output, the key monitor.
#include <memory>

#include "GameProxy/GameStartInfo.h"

namespace Zephorama::GAMESERVER {

class IGameProxy;

class IGameProxyHost {
 public:
  virtual ~IGameProxyHost() = default;

  virtual void SetOutputPaused(bool paused) = 0;
  virtual void SetGameProxy(std::shared_ptr<IGameProxy> proxy) = 0;
  virtual void StartKeyMonitor(const KeyMonitorCfg& config) = 0;
};

}  // namespace Zephorama::GAMESERVER
