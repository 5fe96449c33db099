/*
 * Connects the player contexts with the owner that drives the game: calls from the contexts are
 * passed to owner_, and outgoing frames go through a registered transport or the RTC engine.
 * InitializeClientBusinessHandler stores the settings and loads the engine, StartThreads starts
 * the two threads, and Stop ends everything in a fixed order, because those threads and the
 * contexts' own call back into the handler. Steps that name no account, such as SendPacket, use
 * the first context in the manager. Deferred work goes to work_thread_ or tasks_.
 */
#include "ClientBusinessHandler/ClientBusinessHandler.h"

#include <utility>

#include <json/value.h>

#include "common/LogLevel.h"
#include "common/DebugInfoSettings.h"
#include "GSM_GS.pb.h"
#include "GS_CLIENT.pb.h"
#include "common/LogMessage.h"
#include "protocol/LogSafeText.h"
#include "protocol/transLayerHeader.h"
#include "protocol_common.pb.h"
#include "protocol_common_old.pb.h"
#include "sdk_zeb.pb.h"
#include "sdk_zeb_usb_map.pb.h"

namespace Zephorama::GAMESERVER {

namespace {

std::mutex g_client_net_lock;
ClientNetCfg g_client_net;

}  // namespace

// Returns a copy taken under the lock, so a reader sees one whole set of settings and is not
// affected by a later change. The settings are shared by the whole process, not kept per handler.
ClientNetCfg ClientNetSettings() {
  std::lock_guard<std::mutex> guard(g_client_net_lock);
  return g_client_net;
}

void SetClientNetSettings(const ClientNetCfg& settings) {
  std::lock_guard<std::mutex> guard(g_client_net_lock);
  g_client_net = settings;
}

ClientBusinessHandler::ClientBusinessHandler(IClientBusinessOwner& owner, std::unique_ptr<IRtcEngineWrapper> engine,
                                             const Clock& clock)
    : owner_(owner),
      rtc_engine_(std::move(engine)),
      clock_(clock),
      reply_dropped_pace_(std::chrono::seconds(1), clock),
      contexts_(*this),
      work_thread_(clock, [this] { DoClientStateCallAll(); }, [this] { return stopping_.load(); }) {
  stream_save_ = std::make_unique<StreamSave>(std::string());
}

ClientBusinessHandler::~ClientBusinessHandler() { Stop(); }

// The settings are stored before the engine is tried, so they stay in place when this returns
// false. A missing engine counts as a failed load.
bool ClientBusinessHandler::InitializeClientBusinessHandler(const ClientBusinessSettings& settings) {
  SetClientNetSettings(settings.client_net);
  uds_ = settings.uds_keep_alive;
  raw_video_path_ = settings.raw_video_path;
  bitrate_filter_ = BitrateFilter{settings.bitrate_modify_filter.enable, settings.bitrate_modify_filter.reserve_range};
  container_id_ = settings.container_id;
  op_business_ = settings.op_business;
  stream_save_ = std::make_unique<StreamSave>(settings.log_dir);
  if (DebugInfoSettings::instance().play_token() == 0) {
    ZEB_LOG(loglevel::kWarning) << "[ClientBusinessHandler] the play-token check of player links is switched off";
  }
  if (!rtc_engine_ || !rtc_engine_->LoadRtcLibrary()) {
    ZEB_LOG(loglevel::kError) << "WebRtc Init Error...";
    return false;
  }
  ZEB_LOG(loglevel::kInfo) << "InitializeClientBusinessHandler OK...";
  return true;
}

void ClientBusinessHandler::StartThreads() {
  work_thread_.Start();
  stats_thread_.Start([this](const StopToken& token) { RtcStateThread(token); });
}

void ClientBusinessHandler::Stop() {
  // Set first: SendGameVideo and the work thread's stop check read it while the steps below are
  // still running.
  stopping_ = true;
  {
    // A stop order waiting to power the host off gives up its wait.
    std::lock_guard<std::mutex> guard(power_off_lock_);
    // Set under power_off_lock_ so that a waiter checking the flag under that lock cannot miss the
    // notify that follows.
    handler_stopped_ = true;
  }
  power_off_wait_.notify_all();
  if (ws_started_) StopWebsocketServer();
  // The engine's peer goes before the threads its events reach; the core
  // may already be going, so it is not called from here.
  if (rtc_engine_ && rtc_engine_->ConnectedCid() != 0) StopEnginePeer();
  stats_thread_.Stop();
  // The players' short tasks call into the handler: they end while it is whole.
  tasks_.Stop();
  // Its work calls into the contexts, through DoClientStateCallAll and the kicks SettleOnlineCC
  // posts, so it ends before they are stopped.
  work_thread_.Stop();
  contexts_.StopAll();
  // A context that took a start order but was never seated is not in the
  // manager; it goes here, while the handler its threads call is still whole,
  // rather than after the handler's members are gone.
  std::shared_ptr<ClientContext> order_context;
  {
    std::lock_guard<std::mutex> guard(order_context_lock_);
    // Taken out under the lock but joined outside it, so that CreateClientContext is not blocked
    // on order_context_lock_ during the join.
    order_context.swap(pending_order_context_);
  }
  // Its read thread may hold the last reference for a moment; joined here,
  // it cannot outlive the handler.
  if (order_context) order_context->JoinThreads();
}

void ClientBusinessHandler::ReleaseRtc() {
  if (rtc_engine_) rtc_engine_->ReleaseAndUnload();
}

// A closed order context has ended its read thread and would never answer
// the order: it is replaced rather than reused.
void ClientBusinessHandler::CreateClientContext(const std::string& frame) {
  // Held through the push, so two orders arriving together share one context instead of each
  // creating its own. A seated player's context is preferred; the pending one is used only while
  // the manager has none.
  std::lock_guard<std::mutex> guard(order_context_lock_);
  auto context = contexts_.FirstContext();
  if (!context) {
    if (!pending_order_context_ || pending_order_context_->IsClosed()) {
      pending_order_context_ = contexts_.NewClientContext();
      ZEB_LOG(loglevel::kInfo) << "create cc object";
    }
    context = pending_order_context_;
  }
  // The manager's start order reaches the context on the agent's own order
  // path, the one path on which manager orders are taken.
  context->PushReceived(frame.data(), frame.size(), FrameOrigin::kAgentOrder);
}

void ClientBusinessHandler::DoBroadcastPlayerInfo() {}

std::int32_t ClientBusinessHandler::GetPrimaryClientType() {
  auto primary = contexts_.GetPrimaryContext();
  return primary ? primary->Online().client_type() : 0;
}

void ClientBusinessHandler::PostPendingWork(PendingWork work, const std::string& log_text) {
  work_thread_.Post(std::move(work), log_text);
}

PlayerPost ClientBusinessHandler::PostPlayerWork(const PlayerLink& link, PendingWork work, const std::string& log_text,
                                                 Waiting waiting) {
  return work_thread_.PostFromLink(link, std::move(work), log_text, waiting);
}

bool ClientBusinessHandler::RunTask(StoppableWorker::Function task) { return tasks_.Run(std::move(task)); }

// Works on a snapshot, so the manager's lock is not held during the calls and a context may leave
// the manager meanwhile without disturbing the loop.
void ClientBusinessHandler::DoClientStateCallAll() {
  for (auto& context : contexts_.Snapshot()) context->DoClientStateCall();
}

// A null transport empties the slot, which for the data channel sends frames back to the engine. A
// send under way keeps its own reference to the replaced transport.
void ClientBusinessHandler::SetTransport(TransportMode mode, std::shared_ptr<IClientTransport> transport) {
  std::lock_guard<std::mutex> guard(transport_lock_);
  transports_[static_cast<std::size_t>(mode)] = std::move(transport);
}

bool ClientBusinessHandler::SendPacket(const std::string& frame) {
  auto first = contexts_.FirstContext();
  return first && SendToPlayer(*first, std::nullopt, frame);
}

bool ClientBusinessHandler::SendOverDataChannel(const std::string& frame) {
  // The temporary shared pointer lives until the end of this statement, so the raw pointer stays
  // valid during the call. It is null when no player is seated.
  return SendOverDataChannelOf(contexts_.FirstContext().get(), frame);
}

// A registered data-channel transport wins and ignores the player; without one the engine needs a
// player to address. The pointer is copied under the lock and used outside it, so a slow Send does
// not hold up SetTransport.
bool ClientBusinessHandler::SendOverDataChannelOf(const ClientContext* player, const std::string& frame) {
  std::shared_ptr<IClientTransport> transport;
  {
    std::lock_guard<std::mutex> guard(transport_lock_);
    transport = transports_[static_cast<std::size_t>(TransportMode::kDataChannel)];
  }
  if (transport) return transport->Send(frame);
  // The engine refuses, with its line, an account whose peer it does not serve.
  return player != nullptr && rtc_engine_ && rtc_engine_->SendMessage(player->Account(), frame);
}

bool ClientBusinessHandler::SendToIndexer(const std::string& frame) { return owner_.SendToIndexer(frame); }

void ClientBusinessHandler::SendViaFirstPlayer(const std::string& frame) {
  if (auto first = contexts_.FirstContext()) first->SendFramed(frame);
}

// True means only that the request was passed on, not that the account had a context.
bool ClientBusinessHandler::ResetClientContext(std::int64_t account, bool flag) {
  contexts_.ResetClientContext(account, flag);
  return true;
}

void ClientBusinessHandler::OnClientContextReset(std::int64_t account) { owner_.OnClientContextReset(account); }

void ClientBusinessHandler::OnUserOnline() { owner_.OnUserOnline(); }
void ClientBusinessHandler::SyncGameCursor() { owner_.SyncGameCursor(); }

void ClientBusinessHandler::SelectChannel(std::int64_t link, const Q9::PROTOCOLS::ChannelSelect& select) {
  if (select.channel_type() == Q9::PROTOCOLS::ChannelSelect::DATA_CHANNEL) {
    ws_links_.SelectTransport(link, TransportMode::kDataChannel);
    ZEB_LOG(loglevel::kInfo) << "[SelectChannel] change to datachannel";
  } else if (select.channel_type() == Q9::PROTOCOLS::ChannelSelect::WS_CHANNEL) {
    ws_links_.SelectTransport(link, TransportMode::kWebsocket);
    ZEB_LOG(loglevel::kInfo) << "[SelectChannel] change to websocket";
  }
}

bool ClientBusinessHandler::DispatchInputOp(const Q9::PROTOCOLS::DeviceOpInput& input, std::int32_t index,
                                            std::int32_t width, std::int32_t height, std::int32_t flags) {
  return owner_.DispatchInputOp(input, index, width, height, flags, false);
}

void ClientBusinessHandler::ResetInput(const Q9::PROTOCOLS::DeviceStatusSync& status) { owner_.ResetInput(status); }
void ClientBusinessHandler::ResetAllInput() { owner_.ResetAllInput(); }

// A request with resume lifts the pause and goes on; one without it is dropped while paused, so a
// plain key frame request cannot restart paused output.
void ClientBusinessHandler::RequireIFrame(std::uint32_t channel, bool resume) {
  if (resume) video_paused_ = false;
  if (video_paused_) {
    ZEB_LOG(loglevel::kInfo) << "Video stream is paused, discarding I frame request";
    return;
  }
  // Every key frame a player or the engine asks for takes the core's resume
  // road, whose channel book lets at most one through per interval.
  owner_.ResumeIOOutput(channel);
}

void ClientBusinessHandler::PauseIoOutput(std::uint32_t channel) {
  ZEB_LOG(loglevel::kInfo) << "pause io output start";
  // Set before the owner is called, so key frame requests that arrive during the pause are dropped
  // in RequireIFrame rather than resuming the channel.
  video_paused_ = true;
  owner_.PauseIOOutput(channel);
  ZEB_LOG(loglevel::kInfo) << "pause io output end";
}

bool ClientBusinessHandler::OpenVideoStreamChannel(const NUX::PROTOCOLS::MediaSettings& settings,
                                                   std::uint32_t& channel, bool reopen) {
  return owner_.OpenVideoStreamChannel(settings, channel, reopen);
}

// Channel 0 means no channel, here and in IsVideoChannelStreaming, and does not reach the owner.
void ClientBusinessHandler::RemoveVideoChannel(std::uint32_t channel) {
  if (channel != 0) owner_.DoRemoveVStreamChannel(channel);
}

bool ClientBusinessHandler::IsVideoChannelStreaming(std::uint32_t channel) {
  return channel != 0 && owner_.IsVideoChannelStreaming(channel);
}

void ClientBusinessHandler::RequireIMEList() { owner_.RequireIMEList(); }
void ClientBusinessHandler::IMESelect(const Q9::PROTOCOLS::IMESelect& select) { owner_.IMESelect(select); }
void ClientBusinessHandler::SendToMsgSDK(const Q9::PROTOCOLS::SendMsg& message) { owner_.SendToMsgSDK(message); }
void ClientBusinessHandler::RelaySdkData(const NUX::PROTOCOLS::GameSDKData&) {}

void ClientBusinessHandler::RelaySdkAction(const NUX::PROTOCOLS::GameSDKAction& action) {
  owner_.OnClientActionMessage(action.user_id(), action.sdk_action());
}

void ClientBusinessHandler::RelaySendCmd(const NUX::PROTOCOLS::SendCmd& request, NUX::PROTOCOLS::SendCmd_R& reply) {
  const std::int32_t result = owner_.OnSendCmd(request);
  ZEB_LOG(loglevel::kInfo) << "gameserver OnSendCmd return:" << result;
  // Checked before the cast: a result outside the enum leaves the reply's code as it was instead
  // of storing an undefined value.
  if (NUX::PROTOCOLS::SendCmdErrCode_IsValid(result)) {
    reply.set_code(static_cast<NUX::PROTOCOLS::SendCmdErrCode>(result));
  }
  reply.mutable_request()->set_action(request.action());
  reply.mutable_request()->set_txid(request.txid());
  reply.mutable_request()->set_producer(request.producer());
  ZEB_LOG(loglevel::kWarning) << "[ClientBusinessHandler::RelaySendCmd] the command's reply is not sent to the peer: "
                                << LogPeerText(reply);
}

bool ClientBusinessHandler::ReportStateCall(int reason) { return owner_.ReportSessionQuit(reason); }

// The exchange succeeds only while the stored id is 0, so the first id stays: after 5, a call with
// 8 changes nothing, even from another thread.
void ClientBusinessHandler::SetFirstSessionId(std::uint32_t id) {
  std::uint32_t none = 0;
  first_session_id_.compare_exchange_strong(none, id);
}

}  // namespace Zephorama::GAMESERVER
