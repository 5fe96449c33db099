// Every road to the end of a game: the forced quit and the game end with its
// one-time archive upload; and the thin relays from the sessions to the IO
// handler and the channel manager, and from the game's URL channel to the
// players.
#include <cstring>

#include "GSINNER.pb.h"
#include "ZEB_SDK.pb.h"
#include "common/LogMessage.h"
#include "platform/byte_order.h"
#include "protocol/LogSafeText.h"
#include "protocol_common_old.pb.h"
#include "sdk_zeb.pb.h"
#include "sdk_zeb_usb_map.pb.h"
#include "src/CoreLogLevel.h"
#include "src/GameServer.h"
#include "zeb_indexer.pb.h"

namespace Zephorama::GAMESERVER {

namespace {

namespace q9 = Q9::PROTOCOLS;
namespace nux = NUX::PROTOCOLS;

constexpr std::int32_t kRefusedAfterQuit = -1;
constexpr std::int32_t kDirectCaptureModeLimit = 2;
constexpr std::int32_t kInputModeFromPlayers = 1;

bool StartsWithIgnoringCase(const std::string& text, const char* prefix) {
  const std::size_t length = std::strlen(prefix);
  return text.size() >= length && strncasecmp(text.c_str(), prefix, length) == 0;
}

bool IsWebUrl(const std::string& url) {
  return StartsWithIgnoringCase(url, "http://") || StartsWithIgnoringCase(url, "https://");
}

}  // namespace

void GameServer::ForceQuit(std::uint32_t delay_ms) {
  ZEB_LOG(corelog::kInfo) << "Force quit, GS will Quit after " << delay_ms;
  state_ = kStateQuitting;
  GameServerEvent quit;
  quit.id = kEventQuit;
  quit.delay_ms = delay_ms;
  PostEvent(quit);
}

bool GameServer::HasArchiveUpload() const {
  std::lock_guard<std::mutex> guard(orders_lock_);
  return stop_order_->has_archive_upload_spec() && stop_order_->archive_upload_spec().has_uploadspec();
}

void GameServer::SetIdleQuitFlags(bool quit_when_idle, bool has_button_input) {
  quit_when_idle_ = quit_when_idle;
  has_button_input_ = has_button_input;
}

// The archive goes up at most once per process, whichever thread ends first.
void GameServer::DoGameEnd(std::int32_t exit_code) {
  ZEB_LOG(corelog::kInfo) << "GameServer DoGameEnd:" << exit_code;
  game_exit_code_ = exit_code;
  const bool upload_wanted = HasArchiveUpload() && (!has_button_input_ || frames_.total.load() == 0);
  bool uploaded = false;
  if (upload_wanted && archive_uploaded_.compare_exchange_strong(uploaded, true)) {
    ZEB_LOG(corelog::kError) << "UploadPersonalStorage";
    UploadPersonalStorage();
  }
  state_ = kStateQuitting;
  GameServerEvent ended;
  ended.id = kEventGameEnd;
  ended.param1 = exit_code;
  PostEvent(ended);
}

void GameServer::OnUserOnline() {
  ZEB_LOG(corelog::kInfo) << "user online state";
  state_ = kStateGameStarted;
}

// No operation marks a game owner yet, so a reset uploads nothing.
void GameServer::OnClientContextReset(std::int64_t account_id) {
  ZEB_LOG(corelog::kInfo) << "[GameServer::OnClientContextReset] account:" << account_id;
}

bool GameServer::DispatchInputOp(const q9::DeviceOpInput& input, std::int32_t index, std::int32_t encoder_width,
                                 std::int32_t encoder_height, std::int32_t, bool force) {
  return io_handler_ &&
         io_handler_->DispatchDeviceInput(input, index, kInputModeFromPlayers, encoder_width, encoder_height, force);
}

void GameServer::ResetInput(const q9::DeviceStatusSync& status) {
  if (io_handler_) io_handler_->ResetInput(status);
}

void GameServer::ResetAllInput() {
  if (io_handler_) io_handler_->ResetAllInput();
}

void GameServer::RequireIMEList() {
  const std::string language = StoredStartOrder().server_spec().server_language();
  if (io_handler_) io_handler_->RequireIMEList(language);
}

void GameServer::IMESelect(const q9::IMESelect& select) {
  if (io_handler_) io_handler_->IMESelect(select);
}

void GameServer::SyncGameCursor() {
  if (io_handler_) io_handler_->SyncGameCursor();
}

void GameServer::PauseIOOutput(std::uint32_t channel) {
  ZEB_LOG(corelog::kInfo) << "pause io output,pause video encoder";
  if (io_handler_) io_handler_->PauseOutput();
  if (channel_manager_) channel_manager_->SetChannelPause(channel, true);
}

void GameServer::ResumeIOOutput(std::uint32_t channel) {
  ZEB_LOG(corelog::kInfo) << "resume io output,resume video encoder";
  if (io_handler_) io_handler_->ResumeOutput();
  if (channel_manager_) {
    channel_manager_->RequireIFrame(channel);
    channel_manager_->SetChannelPause(channel, false);
  }
}

bool GameServer::OpenVideoStreamChannel(const nux::MediaSettings& settings, std::uint32_t& channel_slot,
                                        bool reopen) {
  if (!channel_manager_) return false;
  const std::int32_t capture_mode = capture_mode_.load();
  if (reopen && capture_mode <= kDirectCaptureModeLimit) {
    channel_manager_->RemoveChannel(channel_slot, capture_mode, nullptr);
    channel_slot = 0;
  }
  std::string log_text;
  channel_manager_->AddChannel(settings, channel_slot, capture_mode, log_text, false);
  return true;
}

void GameServer::DoRemoveVStreamChannel(std::uint32_t channel) {
  ZEB_LOG(corelog::kWarning) << "[GameServer::DoRemoveVStreamChannel] remove channel:" << channel;
  if (channel_manager_) channel_manager_->RemoveChannel(channel, capture_mode_.load(), nullptr);
}

void GameServer::RequireIFrame(std::uint32_t channel) {
  if (io_handler_) io_handler_->RequireIFrame(channel);
}

std::int32_t GameServer::SetVideoStreamChannel(const nux::SetVideoStreamChannel& request, std::uint32_t reply_to,
                                               const std::string& log_text) {
  if (quit_ || !io_handler_) return kRefusedAfterQuit;
  return io_handler_->SetVideoStreamChannel(request, reply_to, log_text);
}

bool GameServer::OnGameAudioData(std::int32_t codec_type, const nux::GameAudioData& audio) {
  if (client_business_handler_) client_business_handler_->SendGameAudio(codec_type, audio);
  return true;
}

// Only a length of 1..1020 is read, never past the block, and only a web
// address is passed on to the players.
void GameServer::OnShareMemUrl(const void* view) {
  if (view == nullptr) return;
  const auto length = static_cast<std::int32_t>(platform::LoadLe32(static_cast<const unsigned char*>(view)));
  if (length == 0) {
    ZEB_LOG(corelog::kError) << "[URL] url length equal 0, invalid data";
    return;
  }
  const std::optional<std::string> url =
      CShareMemChannel::ReadUrlBlock(view, static_cast<std::size_t>(CShareMemChannel::kUrlBlockSize));
  if (!url) {
    ZEB_LOG(corelog::kError) << "[URL] url length out of range: " << length << ", invalid data";
    return;
  }
  if (!IsWebUrl(*url)) {
    ZEB_LOG(corelog::kError) << "[URL] not an http or https url, dropped";
    return;
  }
  q9::NoticeMSG notice;
  // A query string may carry a signature: the log shows the address without it.
  ZEB_LOG(corelog::kInfo) << "[URL] Game need open url : "
                          << LogSafeFieldText(*notice.GetDescriptor()->FindFieldByName("msg_content"), *url);
  notice.set_msg_type(q9::NoticeMSG::OPEN_URL);
  notice.set_show_type(q9::NoticeMSG::POP_MSGBOX);
  notice.set_msg_content(*url);
  if (client_business_handler_) client_business_handler_->SendUrlNotice(notice);
}

bool GameServer::OpenUrlChannel() {
  url_channel_.SetCallback([this](void* view) { OnShareMemUrl(view); });
  return url_channel_.Open(options_.url_channel);
}

}  // namespace Zephorama::GAMESERVER
