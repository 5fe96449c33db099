#include "src/PlaceholderGameStartManager.h"

#include "common/LogMessage.h"
#include "src/CoreLogLevel.h"

namespace Zephorama::GAMESERVER {

bool PlaceholderGameStartManager::SetSettings(const GameStartManagerSettings&) { return true; }

void PlaceholderGameStartManager::StopStartThreads() {}

void PlaceholderGameStartManager::QuitGame() {
  ZEB_LOG(corelog::kInfo) << "CGameStartManager::QuitGame (no game was started)";
}

}  // namespace Zephorama::GAMESERVER
