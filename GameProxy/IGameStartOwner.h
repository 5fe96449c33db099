#pragma once
// What the game start manager reports to the core that owns it.
#include <cstdint>

namespace Zephorama::GAMESERVER {

class IGameStartOwner {
 public:
  virtual ~IGameStartOwner() = default;

  // The game process has ended with this exit code.
  virtual void DoGameEnd(std::int32_t exit_code) = 0;
};

}  // namespace Zephorama::GAMESERVER
