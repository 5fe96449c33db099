// What the game start manager takes from the core for each proxy
// (IGameStartOwner): the callback table through which the game side reports,
// the process start reports and the game's ready time. The game's end, the
// owner's last call, is in GameServerQuit.cpp with the other ends.
#include <chrono>

#include "GSINNER.pb.h"
#include "GSM_GAME.pb.h"
#include "IGA_IGP.pb.h"
#include "ZEB_SDK.pb.h"
#include "protocol_common_old.pb.h"
#include "sdk_zeb.pb.h"
#include "sdk_zeb_usb_map.pb.h"
#include "GameProxy/GameProxyCallbacks.h"
#include "common/LogMessage.h"
#include "common/LogLevel.h"
#include "src/GameServer.h"
#include "zeb_indexer.pb.h"

namespace Zephorama::GAMESERVER {

namespace nux = NUX::PROTOCOLS;

// Filled on the start thread before the proxy exists. The IO handler's
// entries hold it by a shared reference, so it lives while the proxy holds
// the table; the others reach this server, which outlives every proxy.
// Entry 13 is the game start manager's own.
void GameServer::RegisterProxyCallbacks(GameProxyCallbacks& callbacks) {
  const std::shared_ptr<IGSIOHandler> io = io_handler_;
  callbacks.iga_init_cfg = [this](nux::IGAInitCfg& config) { OnIGAInitCfg(config); };
  callbacks.get_video_stream_channels = [this](nux::GetVideoStreamChannels& request) {
    OnIGAGetVideoStreamChannels(request);
  };
  callbacks.set_video_stream_channel_r = [this](nux::SetVideoStreamChannel_R& result) {
    OnIGAOutSetStreamChannelResult(result);
  };
  callbacks.iga_output_log = [this](nux::IGAOutputLog& log) { OnIGAOutputLog(log); };
  callbacks.render_status = [this](nux::RenderStatus& status) {
    if (client_business_handler_) client_business_handler_->SetLatestRenderStatus(status);
  };
  callbacks.encoder_status = [this](nux::EncoderStatus& status) {
    if (client_business_handler_) client_business_handler_->SetLatestEncoderStatus(status);
  };
  callbacks.capture_status = [](nux::CaptureStatus&) {};
  callbacks.game_proc_status = [](nux::GameProcStatus&) {};
  callbacks.video_device_dispatch = [](nux::VideoDeviceDispatchMsg&) {};
  if (io) {
    callbacks.encoded_video = [io](nux::EncodedVideoStream& frame) { io->OnEncodedVideo(frame); };
    callbacks.device_status_info = [io](Q9::PROTOCOLS::DeviceStatusInfo& status) { io->OnDeviceStatus(status); };
    callbacks.device_op_output = [io](Q9::PROTOCOLS::DeviceOpOutputByType& output) { io->OnDeviceOutput(output); };
    callbacks.framed_packet = [io](std::string& packet) { io->OnClientPacket(packet); };
  }
  callbacks.notice_msg = [this](Q9::PROTOCOLS::NoticeMSG& notice) {
    if (client_business_handler_) client_business_handler_->SendUrlNotice(notice);
  };
  callbacks.query_game_business_r = [this](nux::QueryGameBusiness_RInner& list) { OnIGAOutputGameBusinesses(list); };
  callbacks.do_game_business_r = [this](nux::DoGameBusiness_RInner& result) {
    if (client_business_handler_) client_business_handler_->DoOutGameBusinessResult(result);
  };
  callbacks.game_business_msg = [this](nux::GameBusinessMsg& message) {
    if (client_business_handler_) client_business_handler_->DoOutGameBusinessMsg(message);
  };
  callbacks.game_notify_need_input = [this](nux::GameNotifyNeedInput& request) {
    if (client_business_handler_) client_business_handler_->SendNeedInputStr(request);
  };
  callbacks.gsm_msg = [](nux::GSMMsg&) {};
  callbacks.game_to_client = [this](nux::GameToClientInner& message) {
    if (client_business_handler_) client_business_handler_->BroadcastGameToClient(message);
  };
  callbacks.game_to_web = [this](nux::GameToWebInner& message) { OnIGAOutGameToWeb(message.game_to_web()); };
  callbacks.no_input_check = [](nux::NoInputCheck&) {};
  callbacks.snapshot = [this](nux::Snapshot& snapshot) { OnIGAOutSnapshot(snapshot); };
  callbacks.igp_status = [](nux::IGPStatus&) {};
  callbacks.short_video_notify = [](nux::ShortVideoNotify&) {};
  callbacks.quit_when_no_player = [](nux::QuitWhenNoPlayer&) {};
  callbacks.game_deal = [](nux::GameDeal&) {};
  callbacks.iga_kick_player = [this](nux::IGAKickPlayer& message) { OnIGAKickPlayer(message); };
  callbacks.illegal_behaviour_notify = [this](nux::IllegalBehaviourNotify& notify) {
    OnIGAOutIllegalBehaviourNotify(notify);
  };
  callbacks.ime_status = [](nux::IMEStatus&) {};
  callbacks.game_state_event = [this](Q9::PROTOCOLS::Event_ZEB2IDX& event) { ForwardIndexerEvent(&event); };
}

void GameServer::AddProcessReport(const std::string& report) {
  std::lock_guard<std::mutex> guard(process_reports_lock_);
  process_reports_.push_back(report);
}

std::vector<std::string> GameServer::TakeProcessReports() {
  std::lock_guard<std::mutex> guard(process_reports_lock_);
  std::vector<std::string> taken;
  taken.swap(process_reports_);
  return taken;
}

void GameServer::StampGameReadyTime() {
  const std::int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(clock_.now().time_since_epoch()).count();
  std::int64_t unset = 0;
  game_ready_time_.compare_exchange_strong(unset, now);
}

}  // namespace Zephorama::GAMESERVER
