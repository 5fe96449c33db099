#pragma once
// The version text of the RTC engine library in use, process-wide: empty
// until an engine library has loaded, then that library's text. The start of
// a game writes it into the log context (RTCVER of the big-data records).
#include <string>

namespace Zephorama::GAMESERVER {

std::string RtcEngineVersion();
void SetRtcEngineVersion(const std::string& version);

}  // namespace Zephorama::GAMESERVER
