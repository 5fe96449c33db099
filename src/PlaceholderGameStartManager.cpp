/*
 * Accepts settings without keeping them, refuses each start and has nothing to stop, so its calls
 * may come in any order.
 */
#include "src/PlaceholderGameStartManager.h"

#include "common/LogMessage.h"
#include "src/CoreLogLevel.h"

namespace Zephorama::GAMESERVER {

bool PlaceholderGameStartManager::SetSettings(const GameStartManagerSettings&) { return true; }

void PlaceholderGameStartManager::StopStartThreads() {}

void PlaceholderGameStartManager::QuitGame() {
  ZEB_LOG(corelog::kInfo) << "CGameStartManager::QuitGame (no game was started)";
}

// The host is not called and no thread is started: the false result is all that tells the caller
// that no game runs.
bool PlaceholderGameStartManager::StartGame(const std::string&, const std::string&, IGameProxyHost*,
                                           GameStartInfo, std::int64_t, bool, std::int32_t, bool,
                                           std::uint32_t, std::uint32_t) {
  ZEB_LOG(corelog::kError) << "[StartGame] no game start manager in this build";
  return false;
}

}  // namespace Zephorama::GAMESERVER
