/*
 * Picks the file name of the RTC engine library from an environment variable and falls back to the
 * default engine; it loads nothing itself.
 */
#include "src/RtcEngineChoice.h"

#include <cstdlib>

#include "common/LogMessage.h"
#include "libs/rtc_engine/RtcEngine.h"
#include "src/CoreLogLevel.h"

namespace Zephorama::GAMESERVER {

std::string RtcEngineLibraryName(const char* choice) {
  // An unset and an empty variable count alike as no choice; null is tested first because the next
  // test reads the text.
  if (choice == nullptr || *choice == '\0') return kRtcEngineLibraryName;
  const std::string value = choice;
  if (value == kRtcEngineChoiceWebrtc) return kWebrtcEngineLibraryName;
  // The loopback choice leads to the default library without a warning. Names must match exactly,
  // so a different letter case counts as unknown.
  if (value != kRtcEngineChoiceLoopback) {
    ZEB_LOG(corelog::kWarning) << "[GameServer] " << kRtcEngineChoiceVariable << " has no engine named '" << value
                               << "'; the default engine is used";
  }
  return kRtcEngineLibraryName;
}

std::string RtcEngineLibraryNameFromEnvironment() {
  // getenv gives null for an unset variable, which the function above takes as no choice.
  return RtcEngineLibraryName(std::getenv(kRtcEngineChoiceVariable));
}

}  // namespace Zephorama::GAMESERVER
