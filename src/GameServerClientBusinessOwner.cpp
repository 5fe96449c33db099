// What the session handler asks of the core (IClientBusinessOwner) on its
// road: the session id, the start of the order's game, the streaming start
// for one player, the decision to end with the last player and the values of
// its reports; and the thin relays from the players to the IO handler and
// the channel manager. The play token and the indexer link it asks for are
// in GameServerIndexerOwner.cpp, beside the link's other users.
#include "GSINNER.pb.h"
#include "GSM_GS.pb.h"
#include "common/LogMessage.h"
#include "sdk_zeb.pb.h"
#include "sdk_zeb_usb_map.pb.h"
#include "common/LogLevel.h"
#include "src/GameServer.h"
#include "zeb_indexer.pb.h"

namespace Zephorama::GAMESERVER {

namespace {

namespace q9 = Q9::PROTOCOLS;
namespace nux = NUX::PROTOCOLS;

constexpr std::uint32_t kNoUserQuitDelayMs = 2000;
// The limit is inclusive: on a reopen, modes up to and including 2 have their old channel removed
// first, while mode 3 and above keep it.
constexpr std::int32_t kDirectCaptureModeLimit = 2;
constexpr std::int32_t kInputModeFromPlayers = 1;

}  // namespace

std::int64_t GameServer::GetSessionId() { return StoredStartOrder().sid(); }

// Forwards to the overload that also reports a detail value; that detail lands in a local and is
// dropped, so callers here see only the code and the result.
bool GameServer::StartGameWithRequest(const NUX::PROTOCOLS::GSMStartGame& order, std::int32_t& code) {
  std::int32_t detail = 0;
  return StartGameWithRequest(order, &code, &detail);
}

bool GameServer::CheckStartStreaming(NUX::PROTOCOLS::GSMStartStreaming& request,
                                     NUX::PROTOCOLS::GSMStartStreaming_R& reply) {
  return CheckStartStreaming(request, &reply);
}

// Adapts the session handler's seat to the StreamingPlayer that the core overload works on, then
// carries the core's choices back.
bool GameServer::StartStreaming(NUX::PROTOCOLS::GSMStartStreaming& request, NUX::PROTOCOLS::GSMStartStreaming_R& reply,
                                StreamingSeat& seat, std::int32_t game_mode) {
  StreamingPlayer player;
  player.input_index = seat.input_index;
  player.video_channel = seat.video_channel;
  player.session_id = seat.session_id;
  player.link_state = seat.state;
  player.keeps_streaming = seat.keeps_streaming;
  const bool started = StartStreaming(request, &reply, player, game_mode);
  // Only the input index and the video channel are written back, and this happens whether or not
  // the start succeeded. A change the core makes to another field of the player is not copied to
  // the seat.
  seat.input_index = player.input_index;
  seat.video_channel = player.video_channel;
  return started;
}

// Returns true once the quit has been requested through ForceQuit, and false when the agent is to
// stay up without players.
bool GameServer::DoNoUserQuit() {
  const bool idle = quit_when_idle_.load();
  const bool buttons = has_button_input_.load();
  ZEB_LOG(loglevel::kWarning) << "[GameServer::DoNoUserQuit] quitWhenIdle=" << (idle ? 1 : 0)
                             << ", hasButtonInput=" << (buttons ? 1 : 0);
  // Staying up needs all three flags to be false. With idle=0 and buttons=0 the agent stays, but
  // the same values after OnSessionStopped go on to ForceQuit, because a stopped session overrides
  // the idle setting.
  if (!idle && !buttons && !session_stopped_.load()) {
    ZEB_LOG(loglevel::kWarning) << "[GameServer::DoNoUserQuit] gls ask not to quit when idle, user has no opt.";
    return false;
  }
  ForceQuit(kNoUserQuitDelayMs);
  return true;
}

void GameServer::OnSessionStopped() {
  ZEB_LOG(loglevel::kInfo) << "[GameServer::OnSessionStopped] the stop order is done, the agent ends with its last player";
  // Only marks the session; nothing quits here. DoNoUserQuit reads this flag later, when it
  // decides whether to end.
  session_stopped_ = true;
  // The stop must not wait for what a player queued before it.
  if (io_handler_) io_handler_->DropQueuedInput();
}

// Each time is loaded on its own, so the values are not one consistent snapshot if the game's
// state changes during the call.
SessionReportValues GameServer::GetSessionReportValues() {
  SessionReportValues values;
  values.gpu_bus_id = settings_.nvgpubusid;
  values.game_start_time = game_start_time_.load();
  values.game_init_start_time = env_prepare_start_.load();
  values.game_init_end_time = env_prepare_end_.load();
  values.archive_download_start_time = archive_download_start_.load();
  values.archive_download_end_time = archive_download_end_.load();
  values.game_process_start_time = game_ready_time_.load();
  values.game_exit_code = game_exit_code_.load();
  {
    // The record list is copied under its lock, which is released before the return, so the caller
    // can use its copy without holding anything.
    std::lock_guard<std::mutex> guard(process_reports_lock_);
    values.process_records = process_reports_;
  }
  return values;
}

void GameServer::OnUserOnline() {
  ZEB_LOG(loglevel::kInfo) << "user online state";
  state_ = kStateGameStarted;
}

// No operation marks a game owner yet, so a reset uploads nothing.
void GameServer::OnClientContextReset(std::int64_t account_id) {
  ZEB_LOG(loglevel::kInfo) << "[GameServer::OnClientContextReset] account:" << account_id;
}

// The unnamed fifth argument is ignored. Without an IO handler the result is false and the input
// is dropped.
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
  // Taken as an own string, so what the handler receives does not depend on the lifetime of the
  // stored order.
  const std::string language = StoredStartOrder().server_spec().server_language();
  if (io_handler_) io_handler_->RequireIMEList(language);
}

void GameServer::IMESelect(const q9::IMESelect& select) {
  if (io_handler_) io_handler_->IMESelect(select);
}

void GameServer::SyncGameCursor() {
  if (io_handler_) io_handler_->SyncGameCursor();
}

// The output pause takes no channel and so applies to the IO handler as a whole, while the encoder
// pause touches just the given channel.
void GameServer::PauseIOOutput(std::uint32_t channel) {
  ZEB_LOG(loglevel::kInfo) << "pause io output,pause video encoder";
  if (io_handler_) io_handler_->PauseOutput();
  if (channel_manager_) channel_manager_->SetChannelPause(channel, true);
}

void GameServer::ResumeIOOutput(std::uint32_t channel) {
  ZEB_LOG(loglevel::kInfo) << "resume io output,resume video encoder";
  if (io_handler_) io_handler_->ResumeOutput();
  if (channel_manager_) {
    // The key frame is requested before the pause is lifted, so the request is already in place
    // when encoding resumes; a decoder cannot pick up a stream cleanly from frames that refer to
    // ones it never got.
    channel_manager_->RequireIFrame(channel);
    channel_manager_->SetChannelPause(channel, false);
  }
}

// The slot is both input and output. True means only that a channel manager exists and was asked;
// the log text it fills in is discarded.
bool GameServer::OpenVideoStreamChannel(const nux::MediaSettings& settings, std::uint32_t& channel_slot,
                                        bool reopen) {
  if (!channel_manager_) return false;
  // Read once, so that the removal and the add below use the same mode even if the stored one
  // changes in between.
  const std::int32_t capture_mode = capture_mode_.load();
  // For example, a reopen of slot 7 in mode 2 removes channel 7 and calls AddChannel with slot 0,
  // whereas in mode 3 AddChannel gets slot 7 unchanged.
  if (reopen && capture_mode <= kDirectCaptureModeLimit) {
    channel_manager_->RemoveChannel(channel_slot, capture_mode, nullptr);
    channel_slot = 0;
  }
  std::string log_text;
  channel_manager_->AddChannel(settings, channel_slot, capture_mode, log_text, false);
  return true;
}

void GameServer::DoRemoveVStreamChannel(std::uint32_t channel) {
  ZEB_LOG(loglevel::kWarning) << "[GameServer::DoRemoveVStreamChannel] remove channel:" << channel;
  // Uses the capture mode current at removal, which need not be the one the channel was added
  // with.
  if (channel_manager_) channel_manager_->RemoveChannel(channel, capture_mode_.load(), nullptr);
}

bool GameServer::IsVideoChannelStreaming(std::uint32_t channel) {
  return channel_manager_ && channel_manager_->IsStreaming(channel);
}

}  // namespace Zephorama::GAMESERVER
