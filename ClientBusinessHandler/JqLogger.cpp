#include "ClientBusinessHandler/JqLogger.h"

#include <string>

#include "common/LogLevel.h"
#include "common/LogManager.h"
#include "common/PeerTextLog.h"

namespace Zephorama::GAMESERVER {

namespace {

// The engine's own lines are short; one that quotes a player's SDP (a
// refused answer's reason) shows its beginning, its bytes escaped.
constexpr std::size_t kEngineLineLimit = 1024;

}  // namespace

void JqLogger::log(std::int32_t level, const char* text) {
  int agent_level = 0;
  switch (level) {
    case jq::kLogInfo:
      agent_level = loglevel::kInfo;
      break;
    case jq::kLogWarning:
      agent_level = loglevel::kWarning;
      break;
    case jq::kLogError:
      agent_level = loglevel::kError;
      break;
    default:
      return;
  }
  auto rtc_log = LogManager::instance().GetRTCLog();
  if (rtc_log && rtc_log->Accepts(agent_level)) {
    rtc_log->Log(agent_level, LogEscapedText(text != nullptr ? text : "", kEngineLineLimit));
  }
}

}  // namespace Zephorama::GAMESERVER
