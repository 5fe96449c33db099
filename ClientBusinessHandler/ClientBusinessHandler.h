#pragma once
// The single door between the core and the players: it owns the client
// contexts and their manager, the RTC engine wrapper and the work thread on
// which every business request of the players runs, one at a time.
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "ClientBusinessHandler/CClientContextManager.h"
#include "ClientBusinessHandler/EncoderChangeCheck.h"
#include "ClientBusinessHandler/IClientBusinessHandler.h"
#include "ClientBusinessHandler/IClientBusinessOwner.h"
#include "ClientBusinessHandler/IClientTransport.h"
#include "ClientBusinessHandler/IRtcEngineWrapper.h"
#include "ClientBusinessHandler/RtcStatsReport.h"
#include "ClientBusinessHandler/StreamSave.h"
#include "ClientBusinessHandler/WebsocketLinks.h"
#include "ClientBusinessHandler/WorkThread.h"
#include "GSM_GS.pb.h"
#include "common/Clock.h"
#include "common/LogPace.h"
#include "common/StoppableWorker.h"
#include "common/TaskThreads.h"

namespace Json {
class Value;
}  // namespace Json

namespace Q9::PROTOCOLS {
class ChannelSelect;
class DeviceOpInput;
class DeviceStatusSync;
class IMESelect;
class RTCWebrtcAskOffer;
class RTCWebrtcSendSDP;
class SendMsg;
class SessionQuit;
class StartAppStream_R;
class StatisticReport;
}  // namespace Q9::PROTOCOLS

namespace NUX::PROTOCOLS {
class DoGameBusiness_RInner;
class EncodedVideoStream;
class GameBusinessMsg;
class EncoderStatus;
class GameSDKAction;
class GameSDKData;
class GSMSetUserInfo;
class GSMStartGame;
class GSMStartStreaming;
class MediaSettings;
class RenderStatus;
class SendCmd;
class SendCmd_R;
}  // namespace NUX::PROTOCOLS

namespace Zephorama::GAMESERVER {

// The player-link settings every context reads; written once by the
// handler's initialisation, before any context exists.
ClientNetCfg ClientNetSettings();
void SetClientNetSettings(const ClientNetCfg& settings);

class ClientBusinessHandler : public IClientBusinessHandler {
 public:
  ClientBusinessHandler(IClientBusinessOwner& owner, std::unique_ptr<IRtcEngineWrapper> engine,
                        const Clock& clock = SystemClock::instance());
  ~ClientBusinessHandler() override;

  // IClientBusinessHandler.
  bool InitializeClientBusinessHandler(const ClientBusinessSettings& settings) override;
  void StartThreads() override;
  void Stop() override;
  void ReleaseRtc() override;
  void CreateClientContext(const std::string& frame) override;
  void StopGame(const Q9::PROTOCOLS::StopAppStream& order) override;
  std::optional<std::string> UpdateStream(const Q9::PROTOCOLS::UpdateStream& order) override;
  // One paced line for a stream update refused for `reason`; gives `reason` back.
  std::string RefuseUpdate(const std::string& reason);
  // Gives the engine the rates of the running stream an update changed.
  void OrderEngineRate(const NUX::PROTOCOLS::MediaSettings& running);
  void OnIndexerRtcMessage(const std::string& frame) override;
  void DoKick(const NUX::PROTOCOLS::Kick& kick, std::int32_t index, bool hard) override;
  void SendUrlNotice(const Q9::PROTOCOLS::NoticeMSG& notice) override;
  void SendGameAudio(std::int32_t codec_type, const NUX::PROTOCOLS::GameAudioData& audio) override;
  void DoBroadcastPlayerInfo() override;
  void StartUDSKeepAlive() override;
  std::int32_t GetPrimaryClientType() override;

  // Work items: the agent's own, never refused and run first, and those a
  // player's frame on `link` asked for, bounded (WorkThread).
  void PostPendingWork(PendingWork work, const std::string& log_text);
  PlayerPost PostPlayerWork(const PlayerLink& link, PendingWork work, const std::string& log_text,
                            Waiting waiting = Waiting::kInTurn);
  // Runs a short task that calls into the handler (a player's wait for its
  // kick to leave, a business report, the keep-alive announce) on a thread
  // the handler joins when it stops; false, without running it, once stopped.
  bool RunTask(StoppableWorker::Function task);
  void DoClientStateCallAll();
  bool IsStopping() const { return stopping_; }
  void SetStopping() { stopping_ = true; }
  void RtcStateThread(const StopToken& token);

  // Transports. Each player is reached on the websocket link of its session
  // id while that link is open and has not chosen the data channel, else
  // over the data channel of the engine's peer for its account.
  // A transport set here replaces the built-in path of its mode.
  void SetTransport(TransportMode mode, std::shared_ptr<IClientTransport> transport);
  // A frame for the players as a whole (the game's packets, the URL notices):
  // to the player the stream is for, the first one.
  bool SendPacket(const std::string& frame);
  // A frame for `player`. `asking_link`: the websocket session whose frame
  // this answers; when that link has closed, the reply is dropped.
  bool SendToPlayer(const ClientContext& player, const PlayerLink& asking_link, const std::string& frame);
  // Over the data channel to the first player, whatever its transport.
  bool SendOverDataChannel(const std::string& frame);
  bool SendToIndexer(const std::string& frame);
  void SendViaFirstPlayer(const std::string& frame);

  // Relays of the contexts towards the core.
  bool ResetClientContext(std::int64_t account, bool flag);
  void OnClientContextReset(std::int64_t account);
  void OnUserOnline();
  void SyncGameCursor();
  // The transport of websocket session `link`'s player; other links keep theirs.
  void SelectChannel(std::int64_t link, const Q9::PROTOCOLS::ChannelSelect& select);
  bool DispatchInputOp(const Q9::PROTOCOLS::DeviceOpInput& input, std::int32_t index, std::int32_t width,
                       std::int32_t height, std::int32_t flags);
  void ResetInput(const Q9::PROTOCOLS::DeviceStatusSync& status);
  void ResetAllInput();
  void RequireIFrame(std::uint32_t channel, bool resume);
  void PauseIoOutput(std::uint32_t channel);
  bool OpenVideoStreamChannel(const NUX::PROTOCOLS::MediaSettings& settings, std::uint32_t& channel, bool reopen);
  void RemoveVideoChannel(std::uint32_t channel);
  bool IsVideoChannelStreaming(std::uint32_t channel);
  void RequireIMEList();
  void IMESelect(const Q9::PROTOCOLS::IMESelect& select);
  void SendToMsgSDK(const Q9::PROTOCOLS::SendMsg& message);
  void RelaySdkData(const NUX::PROTOCOLS::GameSDKData& data);
  void RelaySdkAction(const NUX::PROTOCOLS::GameSDKAction& action);
  void RelaySendCmd(const NUX::PROTOCOLS::SendCmd& request, NUX::PROTOCOLS::SendCmd_R& reply);

  // The session road: start order, seats, streaming, stop order and kicks
  // (ClientBusinessSession.cpp).
  void DoStartGame(const std::shared_ptr<ClientContext>& context, const NUX::PROTOCOLS::GSMStartGame& order);
  // Runs the core's start of the order's game and answers `completion` with
  // the indexer's reply.
  void DoStartGame(const NUX::PROTOCOLS::GSMStartGame& order,
                   const std::function<void(Q9::PROTOCOLS::StartAppStream_R)>& completion);
  // Configures the seats once per process and seats `context`; only the
  // first call does anything.
  void FirstSettle(const std::shared_ptr<ClientContext>& context);
  bool ConfigureSeats(std::uint32_t players, std::uint32_t seats, std::uint32_t users);
  bool HasStreamingSeat();
  bool CheckStartStreaming(NUX::PROTOCOLS::GSMStartStreaming& request, NUX::PROTOCOLS::GSMStartStreaming_R& reply,
                           bool force);
  // The core's streaming start for one context; false when refused.
  bool StartStreaming(NUX::PROTOCOLS::GSMStartStreaming& request, NUX::PROTOCOLS::GSMStartStreaming_R& reply,
                      StreamingSeat& seat, std::int32_t game_mode);
  NUX::PROTOCOLS::ClientOnline GetOnlineInfo() override;
  void SetOnlineUserId(const std::string& user_id);
  void DoStopGame(const Q9::PROTOCOLS::StopAppStream& order);
  // Every context tells its player that the session ends.
  void NotifySessionQuit(const Q9::PROTOCOLS::SessionQuit& quit);
  void DoKick(const NUX::PROTOCOLS::Kick& kick);
  // The host's power-off after a stop order of a Steam library session, and
  // the wait before it. Without one the host stays on; the running agent
  // sets the platform's, tests a recording one.
  void SetPowerOffHook(std::function<void()> hook, std::chrono::milliseconds delay);
  const OpBusinessCfg& OpBusiness() const { return op_business_; }
  std::int64_t ContainerId() const { return container_id_; }
  std::string PlayToken() { return owner_.GetPlayToken(); }
  std::string PlayTokenRefresh() { return owner_.RefreshPlayToken(true); }
  SessionReportValues ReportValues() { return owner_.GetSessionReportValues(); }
  std::int64_t CoreSessionId() { return owner_.GetSessionId(); }
  // Relays of the core to the players (ClientBusinessRelays.cpp).
  void SendGamepadOutput(const Q9::PROTOCOLS::DeviceOpOutput& output) override;
  void OnDeviceStatusInfo(const Q9::PROTOCOLS::DeviceStatusSync& status) override;
  void ForwardPacket(const std::string& frame) override;
  void DoOutGameBusinessMsg(const NUX::PROTOCOLS::GameBusinessMsg& message) override;
  void DoOutGameBusinessResult(const NUX::PROTOCOLS::DoGameBusiness_RInner& inner) override;
  void SendQueryBusinessList(const NUX::PROTOCOLS::QueryGameBusiness_RInner& list) override;
  void SendNeedInputStr(const NUX::PROTOCOLS::GameNotifyNeedInput& notice) override;
  void BroadcastGameToClient(const NUX::PROTOCOLS::GameToClientInner& message) override;
  void SendMsgSdkMessage(const Q9::PROTOCOLS::SendMsg& message) override;
  void BroadcastPlayerDoGameBusiness(const NUX::PROTOCOLS::BroadcastPlayerDoGameBusiness& message,
                                     bool status_change);
  // The context a websocket session's frames belong to: the one of that
  // session id; none when no player has it.
  std::shared_ptr<ClientContext> ContextOfSession(std::int64_t session_id);
  bool IsVideoPaused() const { return video_paused_; }

  void DoReStartGame(const std::shared_ptr<ClientContext>& context, const NUX::PROTOCOLS::GSMStartGame& order);
  void DoSetUser(const std::shared_ptr<ClientContext>& context, const NUX::PROTOCOLS::GSMSetUserInfo& request);
  void StartStreaming(const std::shared_ptr<ClientContext>& context, const NUX::PROTOCOLS::GSMStartStreaming& request);
  // `link`: the websocket session of the asking player; the reply goes back
  // there.
  void AskOfferFromWebsocket(std::int64_t link);
  void OnClientSdpAnswer(const Q9::PROTOCOLS::RTCWebrtcSendSDP& sdp, std::int64_t link);

  // WebRTC negotiation (work thread) and the engine's peer connection.
  void ReadIndexerRtcFrame(const std::string& frame);
  void DoAskOffer(const Q9::PROTOCOLS::RTCWebrtcAskOffer& request);
  void DoRecvAnswerSDP(const Q9::PROTOCOLS::RTCWebrtcSendSDP& answer);
  // Hands the player's answer to the engine; the failure reply when it
  // cannot be taken.
  std::optional<Q9::PROTOCOLS::RTCWebrtcSendSDP> TakeAnswer(const Q9::PROTOCOLS::RTCWebrtcSendSDP& answer);
  bool StartWebrtcServer(const NUX::PROTOCOLS::GSMStartGame& game);
  void StopWebrtcServer();
  // Stops and releases the engine's peer without touching the core.
  void StopEnginePeer();
  // True once: the first offer reuses the peer connection made at start.
  bool TakeFirstOffer();
  NUX::PROTOCOLS::GSMStartGame StartGameOrder();
  // The largest picture the session's start order allows its streams.
  void SetPictureCeiling(const PictureCeiling& ceiling);
  PictureCeiling StreamPictureCeiling();

  // Engine events, on the engine's thread.
  void OnRtcConnected();
  void OnRtcDisconnected();
  void OnRtcDataChannel();
  void OnRtcSetBitrate(std::int32_t kbps);
  std::uint32_t EstimateWithinStreamBounds(std::int32_t kbps);
  void OnRtcSelectEncoder(std::int32_t encoder);
  void OnRtcRequireIdr();
  // The video channel of the player whose peer the engine serves; 0 while
  // that player has none.
  std::uint32_t ServedVideoChannel();
  void OnRtcDataChannelOpen();
  void OnRtcDataChannelClose();
  void OnRtcDataChannelMessage(const std::uint8_t* data, std::uint32_t size, bool binary);
  void rtc_state_message(const std::string& text);
  void OnRtcError(std::int32_t code, const std::string& message);
  void OnRtcDecoderType(std::int32_t type);
  bool IsRtcConnected() const { return rtc_connected_; }
  std::int32_t SelectedEncoder() const { return selected_encoder_; }
  void SetLatestEncoderStatus(const NUX::PROTOCOLS::EncoderStatus& status) override;
  void SetLatestRenderStatus(const NUX::PROTOCOLS::RenderStatus& status) override;
  void BroadcastStatisticReport(const Q9::PROTOCOLS::StatisticReport& report);
  // Hands one framed packet to the first context's read queue: the data
  // channel's frames as a player's, the agent's own as orders.
  void DeliverToClientContext(const std::string& frame, FrameOrigin origin = FrameOrigin::kPeer);

  // The local websocket link.
  // Listens on the order's player port, unless it names none or the server
  // listens already; false when the port cannot be bound (the reason logged).
  bool StartWebsocketServer(const NUX::PROTOCOLS::GSMStartGame& game);
  void StopWebsocketServer();
  void StopTakingWebsocketLinks();
  bool SendToWebsocket(std::int64_t session_id, const std::string& frame);
  // A negotiation reply to the websocket session that asked; dropped when
  // that session has closed.
  bool SendToAskingLink(std::int64_t link, const std::string& frame);
  void OnWsOpen(std::int64_t session_id);
  void OnWsClose(std::int64_t session_id, const std::string& text);
  void OnWsMessage(std::int64_t session_id, const std::string& payload);
  // True for the play token's holder asking for a session id that a player
  // of this agent has.
  bool OnWsValidate(std::int64_t session_id, const std::string& play_token);
  bool IsLinkOpen(std::int64_t session_id) const { return ws_links_.IsOpen(session_id); }

  // Media towards the players, then into the dumps.
  void SendGameVideo(std::int32_t codec, const NUX::PROTOCOLS::EncodedVideoStream& frame);
  // Relays of the game's output (ClientBusinessGameRelays.cpp).
  void SendGameVideo(const NUX::PROTOCOLS::EncodedVideoStream& frame) override;
  // One keep-alive announce (runs on its own thread).
  void UDSKeepAliveThread();
  void SetSaveId(std::int32_t save_id) { save_id_ = save_id; }
  void SetOnlineInfo(const NUX::PROTOCOLS::ClientOnline& online);
  bool ReportStateCall(int reason);
  void DoCheckQuit();

  // Session values.
  const std::string& RawVideoPath() const { return raw_video_path_; }
  CClientContextManager& Contexts() { return contexts_; }
  const Clock& GetClock() const { return clock_; }
  std::uint32_t NoInputTimeoutMs() const { return no_input_timeout_ms_; }
  void SetNoInputTimeoutMs(std::uint32_t ms) { no_input_timeout_ms_ = ms; }
  void SetFirstSessionId(std::uint32_t id);
  std::uint32_t FirstSessionId() const override { return first_session_id_; }
  std::int32_t GetSaveId() const override { return save_id_; }

 private:
  // Over the data channel of the engine's peer for `player`'s account.
  bool SendOverDataChannelOf(const ClientContext* player, const std::string& frame);

  IClientBusinessOwner& owner_;
  std::unique_ptr<IRtcEngineWrapper> rtc_engine_;
  const Clock& clock_;
  std::atomic<bool> stopping_{false};
  std::mutex transport_lock_;
  std::array<std::shared_ptr<IClientTransport>, 2> transports_;  // guarded by transport_lock_
  std::atomic<std::uint32_t> no_input_timeout_ms_{0};
  std::atomic<std::uint32_t> first_session_id_{0};
  std::atomic<std::int32_t> save_id_{-1};
  OpBusinessCfg op_business_;
  std::atomic<std::uint32_t> streaming_seats_{1};
  std::atomic<bool> first_settle_done_{false};
  std::atomic<bool> video_paused_{false};
  std::mutex power_off_lock_;
  std::condition_variable power_off_wait_;  // waited on with power_off_lock_
  bool handler_stopped_ = false;  // guarded by power_off_lock_
  std::function<void()> power_off_;               // guarded by power_off_lock_
  std::chrono::milliseconds power_off_delay_{0};  // guarded by power_off_lock_
  UdsKeepAliveCfg uds_;
  BitrateFilter bitrate_filter_;
  std::int64_t container_id_ = -1;
  std::mutex online_lock_;
  NUX::PROTOCOLS::ClientOnline online_info_;  // guarded by online_lock_
  // Negotiation and engine state.
  std::atomic<bool> first_offer_{true};
  std::atomic<bool> rtc_connected_{false};
  std::atomic<std::int32_t> last_bitrate_kbps_{0};
  std::atomic<std::int32_t> selected_encoder_{0};
  WebsocketLinks ws_links_;
  LogPace ws_check_pace_;    // "verify token: " lines
  LogPace ws_refusal_pace_;  // "Token verification failed" lines
  // The lines of the connections that hold the token: a player whose links
  // open and close in a loop costs the log no more than a refused one.
  LogPace ws_accept_pace_;   // "Token verification successful!" lines
  LogPace ws_open_pace_;     // "websocket server: open(" lines
  LogPace ws_close_pace_;    // "websocket server: close(" lines
  LogPace ws_no_player_pace_;   // connections of a session id that no player has
  LogPace ws_player_gone_pace_;  // frames of a link whose player has gone
  LogPace reply_dropped_pace_;  // replies whose link closed before them
  LogPace rtc_text_pace_;       // text messages of the data channel, refused
  std::atomic<bool> ws_started_{false};
  std::mutex start_game_lock_;
  NUX::PROTOCOLS::GSMStartGame start_game_;  // guarded by start_game_lock_
  std::mutex ceiling_lock_;
  PictureCeiling picture_ceiling_;  // guarded by ceiling_lock_
  LogPace update_refusal_pace_;     // "UpdateStream refused" lines
  std::mutex stats_lock_;
  std::unique_ptr<Json::Value> rtc_stats_;  // guarded by stats_lock_
  EncoderFigures encoder_figures_;          // guarded by stats_lock_
  StoppableWorker stats_thread_;
  std::unique_ptr<StreamSave> stream_save_;
  // The context made for the manager's start orders that arrive while no
  // context is seated: made once and reused by the later ones.
  std::mutex order_context_lock_;
  std::shared_ptr<ClientContext> pending_order_context_;  // guarded by order_context_lock_
  std::string raw_video_path_;
  CClientContextManager contexts_;
  WorkThread work_thread_;
  TaskThreads tasks_;
};

}  // namespace Zephorama::GAMESERVER
