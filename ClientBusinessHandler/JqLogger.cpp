#include "ClientBusinessHandler/JqLogger.h"

#include <string>

#include "common/LogLevel.h"
#include "common/LogManager.h"

namespace Zephorama::GAMESERVER {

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
  if (rtc_log && rtc_log->Accepts(agent_level)) rtc_log->Log(agent_level, text != nullptr ? text : "");
}

}  // namespace Zephorama::GAMESERVER
