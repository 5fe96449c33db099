/*
 * Reports the engine as loaded while loading nothing, and refuses each message.
 */
#include "src/PlaceholderRtcEngine.h"

#include "common/LogMessage.h"
#include "src/CoreLogLevel.h"

namespace Zephorama::GAMESERVER {

// The result is true although no library is there, so the warning is the only sign of it.
bool PlaceholderRtcEngine::LoadRtcLibrary() {
  ZEB_LOG(corelog::kWarning) << "[ClientBusinessHandler] the RTC engine is not available yet: no video reaches players";
  return true;
}

bool PlaceholderRtcEngine::SendMessage(std::int64_t, const std::string&) { return false; }

}  // namespace Zephorama::GAMESERVER
