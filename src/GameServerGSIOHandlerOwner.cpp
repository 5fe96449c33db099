// What the IO handler delivers to the core (IGSIOHandlerOwner): the game's
// encoded video and audio, gamepad output, device states and framed packets,
// each relayed to the players through the session handler.
#include <atomic>

#include "GSINNER.pb.h"
#include "ClientBusinessHandler/IClientBusinessHandler.h"
#include "common/LogMessage.h"
#include "platform/media/named_event_registry.h"
#include "platform/media/sync_event.h"
#include "sdk_zeb_usb_map.pb.h"
#include "common/LogLevel.h"
#include "src/GameServer.h"

namespace Zephorama::GAMESERVER {

namespace nux = NUX::PROTOCOLS;

namespace {

constexpr std::int32_t kKeyMonitorOn = 1;
constexpr std::int32_t kKeyMonitorUnknown = -1;

// Cleared by the first encoded frame of the process.
std::atomic<bool> first_video_frame{true};

}  // namespace

// The game start's key monitor setting, read once the game has started.
bool GameServer::KeyMonitorOn() {
  std::int32_t known = key_monitor_on_.load();
  if (known == kKeyMonitorUnknown) {
    std::lock_guard<std::mutex> guard(game_lock_);
    if (game_start_info_.game_id == -1) return false;
    known = game_start_info_.key_monitor.enable == kKeyMonitorOn ? 1 : 0;
    key_monitor_on_ = known;
  }
  return known == 1;
}

std::shared_ptr<platform::SyncEvent> GameServer::KeyMonitorEncodeEvent() {
  std::lock_guard<std::mutex> guard(key_monitor_lock_);
  if (!key_monitor_encode_event_) {
    const std::string name = GetGameStartInfo().key_monitor.encode_event_name;
    if (name.empty()) return nullptr;
    key_monitor_encode_event_ = platform::NamedEventRegistry::Instance().Open(name, platform::EventReset::kAuto);
  }
  return key_monitor_encode_event_;
}

// Runs for every encoded frame on the encoder's thread: beyond the relay it
// tests one event (only with the key monitor on) and counts.
void GameServer::OnIGAOutEncVideo(nux::EncodedVideoStream& frame) {
  if (KeyMonitorOn()) {
    const std::uint64_t counted = ++key_monitor_frames_;
    const auto event = KeyMonitorEncodeEvent();
    if (event && event->IsSet()) {
      ZEB_LOG(loglevel::kInfo) << "[GameServer::OnIGAOutEncVideo] Get encode event, frame num: " << counted;
      event->Reset();
    }
  }
  if (client_business_handler_) client_business_handler_->SendGameVideo(frame);
  bool first = true;
  if (first_video_frame.compare_exchange_strong(first, false)) {
    ZEB_LOG(loglevel::kInfo) << "encoder: first video frame send";
    std::int64_t unset = 0;
    first_frame_time_.compare_exchange_strong(unset, NowSeconds());
  }
  CountEncodedVideoFrame();
}

void GameServer::OnIGAOutDeviceOutput(Q9::PROTOCOLS::DeviceOpOutputByType& output) {
  Q9::PROTOCOLS::DeviceOpOutput wrapped;
  wrapped.set_sid(start_cid_.load());
  *wrapped.add_device_output_list() = output;
  if (client_business_handler_) client_business_handler_->SendGamepadOutput(wrapped);
}

void GameServer::OnIGAOutDeviceStatus(Q9::PROTOCOLS::DeviceStatusInfo& status) {
  Q9::PROTOCOLS::DeviceStatusSync wrapped;
  wrapped.set_sid(start_cid_.load());
  *wrapped.add_device_status_list() = status;
  if (client_business_handler_) client_business_handler_->OnDeviceStatusInfo(wrapped);
}

void GameServer::OnIGAOutClientPacket(std::string& packet) {
  if (client_business_handler_) client_business_handler_->ForwardPacket(packet);
}

bool GameServer::OnGameAudioData(std::int32_t codec_type, const nux::GameAudioData& audio) {
  if (client_business_handler_) client_business_handler_->SendGameAudio(codec_type, audio);
  return true;
}

}  // namespace Zephorama::GAMESERVER
