#pragma once
// Which RTC engine library the running agent loads from its own folder: the
// loop-back engine by default, the WebRTC engine when the environment
// setting names it. Only the two known file names can come out of it, so the
// setting never leads the agent to load a library from anywhere else.
#include <string>

namespace Zephorama::GAMESERVER {

inline constexpr const char* kRtcEngineChoiceVariable = "ZEB_RTC_ENGINE";
inline constexpr const char* kRtcEngineChoiceWebrtc = "webrtc";
inline constexpr const char* kRtcEngineChoiceLoopback = "loopback";
inline constexpr const char* kWebrtcEngineLibraryName = "jqrtc_webrtc.so";

// The library's file name for a value of the setting (nullptr: not set).
// An unknown value keeps the default and says so in the log.
std::string RtcEngineLibraryName(const char* choice);

// The same for the agent's own environment.
std::string RtcEngineLibraryNameFromEnvironment();

}  // namespace Zephorama::GAMESERVER
