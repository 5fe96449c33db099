// The handlers behind the game proxy's callback table (GameProxyCallbacks,
// filled in GameServerGameStartOwner.cpp): each turns one message of the
// in-game agent into a call on the sessions, the channel manager, the event
// queue or a web report.
#include <chrono>

#include <json/reader.h>
#include <json/value.h>

#include "GSINNER.pb.h"
#include "IGA_IGP.pb.h"
#include "ClientBusinessHandler/IClientBusinessHandler.h"
#include "common/LogMessage.h"
#include "common/PeerTextLog.h"
#include "sdk_zeb_usb_map.pb.h"
#include "common/LogLevel.h"
#include "src/GameServer.h"

namespace Zephorama::GAMESERVER {

namespace nux = NUX::PROTOCOLS;

namespace {

constexpr std::int32_t kCaptureModeInProcess = 3;
constexpr std::uint32_t kAgentAudioChannels = 2;
// Key looked up in settings_.audios; the entry found there supplies bit rate and sample rate only.
constexpr std::int32_t kAgentAudioType = 1;
constexpr std::int32_t kNoGpuBusId = -1;
constexpr std::int32_t kSendCmdUnsupported = 90;

// Maps 1 to warning, 2 to error and 3 to fatal; every other value, including 0 and negatives,
// falls through to info, so an unknown severity is still logged.
int LevelOfAgentSeverity(std::int32_t severity) {
  switch (severity) {
    case 1:
      return loglevel::kWarning;
    case 2:
      return loglevel::kError;
    case 3:
      return loglevel::kFatal;
    default:
      return loglevel::kInfo;
  }
}

}  // namespace

// Fills the caller's message in place from the settings, the current capture mode and the game
// start info; there is no return value, so the agent's answer is whatever the message holds
// afterwards.
void GameServer::OnIGAInitCfg(nux::IGAInitCfg& config) {
  config.set_audio_dev_name(GetAudioDeviceName());
  config.set_ige_log_path(settings_.logdir + "/IGE/");
  config.set_video_cap_mode(static_cast<std::uint32_t>(capture_mode_.load()));
  AudioPumpCfg audio;  // the defaults when the option file has no entry of this type
  // Uses find rather than operator[], so a missing entry is not inserted into the settings and the
  // defaults above stay in force.
  const auto configured = settings_.audios.find(kAgentAudioType);
  if (configured != settings_.audios.end()) audio = configured->second;
  config.mutable_audio_cfg()->set_bit_rate(audio.bitrate);
  config.mutable_audio_cfg()->set_sample_rate(audio.samplerate);
  // The channel count is fixed at 2, whatever the configured entry says.
  config.mutable_audio_cfg()->set_num_channel(kAgentAudioChannels);
  const GameStartInfo info = GetGameStartInfo();
  config.set_game_id(static_cast<std::uint32_t>(info.game_id));
  config.set_game_base_path(info.game_pkg_path);
  config.set_game_cfg_path(info.game_xml_path);
  config.set_json_igp_cfg(std::string());
  // With a bus id of -1 the field stays unset instead of carrying -1 to the agent.
  if (settings_.nvgpubusid != kNoGpuBusId) config.set_nv_gpu_bus_id(settings_.nvgpubusid);
  // Stores the time only while the field is still 0, so a second init request keeps the first
  // start time.
  std::int64_t unset = 0;
  game_start_time_.compare_exchange_strong(unset, NowSeconds());
}

void GameServer::OnIGAOutputLog(const nux::IGAOutputLog& log) {
  // Dialog messages are logged as errors whatever severity they carry, and the return keeps them
  // from being logged a second time below.
  if (log.type() == nux::IGAOutputLog::GAME_DIALOG_MSG) {
    ZEB_LOG(loglevel::kError) << "[GAME_CRASH_LOG] " << log.log();
    return;
  }
  ZEB_LOG(LevelOfAgentSeverity(log.log_severity())) << "*[IGA]" << log.log();
}

void GameServer::OnIGAOutSetStreamChannelResult(const nux::SetVideoStreamChannel_R& result) {
  ZEB_LOG(loglevel::kInfo) << "[GameServer::OnIGAOutSetStreamChannelResult] idx:" << result.stream_idx()
                          << " returns:" << result.return_code() << ", typeis:" << result.enc_format();
  if (channel_manager_) channel_manager_->OnSetChannelResult(result, nullptr);
}

// In-process capture keeps its channels itself; only an outside agent asks.
void GameServer::OnIGAGetVideoStreamChannels(const nux::GetVideoStreamChannels& request) {
  if (capture_mode_.load() == kCaptureModeInProcess || !channel_manager_ || !io_handler_) return;
  nux::GetVideoStreamChannels_R answer;
  // A false result sends no answer at all; otherwise the filled list goes back through the IO
  // handler with the same iga_cc the request carried.
  if (channel_manager_->GetVideoStreamChannels(request.iga_cc(), &answer)) {
    io_handler_->GetVideoStreamChannels(answer, request.iga_cc());
  }
}

void GameServer::OnIGAKickPlayer(const nux::IGAKickPlayer& message) {
  ZEB_LOG(loglevel::kWarning) << "[GameServer::OnIGAKickPlayer]idx=" << message.player_idx()
                             << ", reason=" << message.kick().kick_reason();
  // Only the session handler is told; unlike KickForIllegalBehaviour, this path does not call
  // ForceQuit.
  if (client_business_handler_) client_business_handler_->DoKick(message.kick(), message.player_idx(), false);
}

void GameServer::OnIGAOutputGameBusinesses(const nux::QueryGameBusiness_RInner& list) {
  const auto& inner = list.query_game_business_r();
  ZEB_LOG(loglevel::kInfo) << "[GameServer::OnIGAOutputGameBusinesses] uuid:" << list.uuid()
                          << ", apply_pos:" << inner.apply_pos() << ", business_type:" << inner.business_type();
  for (const auto& business : inner.businesses()) {
    ZEB_LOG(loglevel::kInfo) << "business_idx:" << business.business_idx() << ", is_active:" << business.is_active();
  }
  if (client_business_handler_) client_business_handler_->SendQueryBusinessList(list);
}

void GameServer::OnIGAOutSnapshot(const nux::Snapshot& snapshot) {
  // The lambda owns a copy because the caller's message need not outlive this call; it also holds
  // a bare this, so the server must outlive the work.
  report_workers_.Start("[GameServer::DoUploadSnapshot]",
                        [this, copy = snapshot] { DoUploadSnapshot(copy); });
}

void GameServer::OnIGAOutGameToWeb(const std::string& text) {
  // Without a configured URL the text is dropped before any worker is started.
  if (settings_.op_business.game_to_web.url.empty()) return;
  report_workers_.Start("[GameServer::GameMsgToWeb]", [this, copy = text] { GameMsgToWeb(copy); });
}

void GameServer::OnIGAOutIllegalBehaviourNotify(const nux::IllegalBehaviourNotify& notify) {
  if (notify.has_err_msg()) {
    ZEB_LOG(loglevel::kError) << "[GameServer::OnIGAOutIllegalBehaviourNotify] has err:" << notify.err_msg();
  }
  // Started whether or not an error text came with the notification; that text affects only the
  // log line above.
  report_workers_.Start("[GameServer::DoIllegalBehaviourNotify]",
                        [this, copy = notify] { DoIllegalBehaviourNotify(copy); });
}

// Ignores the command's content and answers 90 every time.
std::int32_t GameServer::OnSendCmd(const nux::SendCmd&) {
  ZEB_LOG(loglevel::kInfo) << "GameServer::OnSendCmd Start";
  return kSendCmdUnsupported;
}

// Camera and microphone actions are recognised; nothing in this agent acts
// on them.
void GameServer::OnClientActionMessage(const std::string&, const std::string& action) {
  if (action.empty()) return;
  Json::CharReaderBuilder builder;
  const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value message;
  // The null last argument discards the parser's error text; the log line gets TextKind of the
  // message instead.
  if (!reader->parse(action.data(), action.data() + action.size(), &message, nullptr)) {
    ZEB_LOG(loglevel::kError) << "action message parse failed:" << TextKind(action);
    return;
  }
  // The object test must come first, since JsonCpp rejects a string key on an array or number. For
  // {} the lookup yields a null value, so isString fails and the message is refused here.
  if (!message.isObject() || !message["action"].isString()) {
    ZEB_LOG(loglevel::kError) << "action in message parse failed:" << TextKind(action);
    return;
  }
  // Last check: a message that passes it leaves the server's state unchanged, just like one that
  // fails.
  if (!message["data"].isObject()) {
    ZEB_LOG(loglevel::kError) << "data in action message is invalid:" << TextKind(action);
    return;
  }
}

}  // namespace Zephorama::GAMESERVER
