/*
 * Accepts the calls meant for player sessions without keeping any state. Orders, messages and
 * notices end in a warning that names their kind, while thread, audio and broadcast calls return
 * silently. No call depends on an earlier one.
 */
#include "src/PlaceholderClientBusinessHandler.h"

#include "common/LogMessage.h"
#include "src/CoreLogLevel.h"

namespace Zephorama::GAMESERVER {

namespace {

// Logs only the kind of order, not its contents; `what` is a literal at each call here.
void Dropped(const char* what) {
  ZEB_LOG(corelog::kWarning) << "[ClientBusinessHandler] player sessions are not available yet, dropped: " << what;
}

}  // namespace

// Reports success whatever the settings hold, and keeps none of them.
bool PlaceholderClientBusinessHandler::InitializeClientBusinessHandler(const ClientBusinessSettings&) {
  return true;
}
void PlaceholderClientBusinessHandler::StartThreads() {}
void PlaceholderClientBusinessHandler::Stop() {}
void PlaceholderClientBusinessHandler::ReleaseRtc() {}
void PlaceholderClientBusinessHandler::CreateClientContext(const std::string&) { Dropped("start order"); }
void PlaceholderClientBusinessHandler::StopGame(const Q9::PROTOCOLS::StopAppStream&) { Dropped("stop order"); }
void PlaceholderClientBusinessHandler::UpdateStream(const Q9::PROTOCOLS::UpdateStream&) {
  Dropped("stream update");
}
void PlaceholderClientBusinessHandler::OnIndexerRtcMessage(const std::string&) { Dropped("WebRTC message"); }
void PlaceholderClientBusinessHandler::DoKick(const NUX::PROTOCOLS::Kick&, std::int32_t, bool) { Dropped("kick"); }
void PlaceholderClientBusinessHandler::SendUrlNotice(const Q9::PROTOCOLS::NoticeMSG&) { Dropped("URL notice"); }
// Dropped without a line, unlike the orders above, so lost audio does not show in the log.
void PlaceholderClientBusinessHandler::SendGameAudio(std::int32_t, const NUX::PROTOCOLS::GameAudioData&) {}
void PlaceholderClientBusinessHandler::DoBroadcastPlayerInfo() {}
void PlaceholderClientBusinessHandler::StartUDSKeepAlive() {}
// The answer is 0 at all times, since no client is ever recorded.
std::int32_t PlaceholderClientBusinessHandler::GetPrimaryClientType() { return 0; }

}  // namespace Zephorama::GAMESERVER
