#pragma once
// What the game start manager reports to the core that owns it, and what its
// start thread takes from the core for each new proxy.
#include <cstdint>
#include <string>

namespace Zephorama::GAMESERVER {

struct GameProxyCallbacks;

class IGameStartOwner {
 public:
  virtual ~IGameStartOwner() = default;

  // The game process has ended with this exit code.
  virtual void DoGameEnd(std::int32_t exit_code) = 0;

  // Fills the callback table through which the proxy reports to the core;
  // called on the start thread before the proxy exists.
  virtual void RegisterProxyCallbacks(GameProxyCallbacks& callbacks) = 0;
  // A process start report for the online-duration report.
  virtual void AddProcessReport(const std::string& report) = 0;
  // The game process was created: the first call stamps the ready time.
  virtual void StampGameReadyTime() = 0;
  // The client type of the primary player.
  virtual std::int32_t GetHostClientType() = 0;
  // The name last chosen for the audio render device.
  virtual std::string GetAudioDeviceName() const = 0;
};

}  // namespace Zephorama::GAMESERVER
