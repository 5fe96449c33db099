#pragma once
// Stands in for the game start manager until games can be started: there is
// never a game to quit.
#include "GameProxy/IGameStartManager.h"

namespace Zephorama::GAMESERVER {

class PlaceholderGameStartManager : public IGameStartManager {
 public:
  bool SetSettings(const GameStartManagerSettings& settings) override;
  void StopStartThreads() override;
  void QuitGame() override;
};

}  // namespace Zephorama::GAMESERVER
