#pragma once
// Carries the RTC engine's own log lines into the agent's RTC log.
#include "libs/rtc_engine/RtcEngine.h"

namespace Zephorama::GAMESERVER {

class JqLogger : public jq::ILogger {
 public:
  // Engine levels 1, 2, 3 become info, warning, error; others are dropped.
  void log(std::int32_t level, const char* text) override;
};

}  // namespace Zephorama::GAMESERVER
