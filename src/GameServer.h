#pragma once
// The agent's orchestrator: creates and owns the components, holds the
// settings, the state word and the delayed event queue, runs the main loop
// that executes due events, turns the indexer's orders into session work,
// keeps the play token, and ends the session. The entry point builds one
// instance and drives it through InitializeGS, Startup and IsStopped.
//
// The work is split over several .cpp files: one per upward interface the
// core fills (named after it), one per procedure; docs/architecture.md has
// the table.
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "ClientBusinessHandler/IClientBusinessOwner.h"
#include "GameProxy/GameStartInfo.h"
#include "GameProxy/IGameStartOwner.h"
#include "common/Clock.h"
#include "common/DelayedEventQueue.h"
#include "common/StoppableWorker.h"
#include "main/CCmdHandler.h"
#include "main/GSInitParam.h"
#include "main/GameStartupParam.h"
#include "net/CShareMemChannel.h"
#include "net/IIndexerOwner.h"
#include "platform/locked_file.h"
#include "src/CVideoUI.h"
#include "src/GameServerComponents.h"
#include "src/GameServerSettings.h"
#include "src/IGSIOHandlerOwner.h"
#include "src/IVideoStreamChannelOwner.h"
#include "src/PlayToken.h"
#include "src/ReportWorkers.h"

namespace Q9::PROTOCOLS {
class HeartBeat_ZEB2IDX;
class SendMsg;
}  // namespace Q9::PROTOCOLS

namespace Zephorama::platform {
class SyncEvent;
}  // namespace Zephorama::platform

namespace NUX::PROTOCOLS {
class EncodedVideoStream;
class GameAudioData;
class GetVideoStreamChannels;
class IGAInitCfg;
class IGAKickPlayer;
class IGAOutputLog;
class IllegalBehaviourNotify;
class QueryGameBusiness_RInner;
class SetVideoStreamChannel_R;
class Snapshot;
class GSMStartGame;
class GSMStartStreaming;
class GSMStartStreaming_R;
class MediaSettings;
class SetVideoStreamChannel;
}  // namespace NUX::PROTOCOLS

namespace Zephorama::GAMESERVER {

// An entry of the core's queue: param1 carries the server pointer or a number.
using GameServerEvent = DelayedEvent;

// Event ids handled by the dispatcher (the heartbeat, 1024, is the indexer
// link's kEventIndexerHeartbeat).
constexpr std::int32_t kEventReloadGameList = 1023;
constexpr std::int32_t kEventQuit = 1025;
constexpr std::int32_t kEventFpsCheck = 1026;
constexpr std::int32_t kEventBroadcastPlayerInfo = 1027;
constexpr std::int32_t kEventKeepAliveAnnounce = 1028;
constexpr std::int32_t kEventGameEnd = 1030;
constexpr std::int32_t kEventGameDeal = 1031;
constexpr std::int32_t kEventResumeChannel = 1032;
constexpr std::int32_t kEventIllegalBehaviourKick = 1033;
constexpr std::int32_t kEventCheckProtectFiles = 1034;
constexpr std::int32_t kEventRenewPlayToken = 1037;

// Result codes of the entry operations.
constexpr std::int32_t kGsInvalidParams = -2;
constexpr std::int32_t kGsCreateModulesFailed = -3;
constexpr std::int32_t kGsWrongState = 65;
constexpr std::int32_t kGsConfigReadError = 66;
constexpr std::int32_t kGsStartError = 68;
// Start-game results.
constexpr std::int32_t kStartGameAlreadyStarted = 72;
constexpr std::int32_t kStartArchiveRestoreFailed = 73;
constexpr std::int32_t kStartEnvPrepareFailed = 74;
constexpr std::int32_t kStartManagerFailed = 76;
constexpr std::int32_t kStartGameXmlWriteFailed = 78;
constexpr std::int32_t kStartGameXmlMissing = 79;

// One environment preparation, copied into its worker.
struct GameStartEnvParam {
  GameStartInfo info;
  std::string game_cfg_md5;
  std::int32_t start_cid_low = 0;
  std::int32_t extreme_mode_level = 0;
  std::string graphics_quality;
  std::string timezone;
};

// The player's context fields that a streaming start reads and fills.
struct StreamingPlayer {
  std::int32_t input_index = 0;
  std::uint32_t video_channel = 0;  // 0 until a channel is opened
  std::int32_t session_id = 0;
  std::int32_t link_state = 0;
  bool keeps_streaming = false;  // a new channel opens streaming, else paused
};

// The narrow text of UTF-8 `text` (the same bytes on this host); empty for
// invalid UTF-8.
std::string Utf8ToAnsi(const std::string& text);

class GameServer : public IClientBusinessOwner,
                   public IGameStartOwner,
                   public IVideoStreamChannelOwner,
                   public IGSIOHandlerOwner {
 public:
  enum GameServerState : std::int32_t {
    kStateNew = 0,
    kStateInitialized = 1,
    kStateStarted = 2,
    kStateGameStarted = 3,
    kStateQuitting = 5,
    kStateStopping = 6,
    kStateStopped = 7,
  };

  // The line of the virtual audio cable that carries the microphone.
  static constexpr std::int32_t kAudioCableLine = 1;
  // A container id that is a multiple of this makes the cable the default
  // capture device.
  static constexpr std::int64_t kDefaultCaptureContainerModulus = 100;
  static constexpr std::size_t kConsoleTitleLimit = 260;

  // `clock` times the main loop and the queue's due times; it must outlive
  // the server. The components are the running agent's.
  explicit GameServer(const Clock& clock = SystemClock::instance());
  explicit GameServer(GameServerOptions options);
  // Ends the main loop (without the stop path), the console reader, the
  // indexer link and the URL channel.
  ~GameServer() override;

  GameServer(const GameServer&) = delete;
  GameServer& operator=(const GameServer&) = delete;

  // ---- life cycle (GameServer.cpp) ----
  // Creates the components and copies the initialisation data (state 0 -> 1).
  // On false `code` holds -2 (no data), 65 (not in state 0), -3 (a component
  // could not be created) or is left unchanged.
  bool InitializeGS(const GSInitParam* param, std::int32_t* code);
  // Starts the indexer link, the console reader, the main loop, in game mode
  // the game, and the session threads (state -> 2). On false `code` holds
  // -2, 65 (still in state 0) or the start-game procedure's code.
  bool Startup(const GameStartupParam* param, std::int32_t* code);
  // The orderly stop (states 6 then 7); run by the main loop after a quit.
  void Stop();
  // Releases the components of a stopped server (state 7 -> 0).
  void FinalizeGS();

  bool IsStopped() const { return state_.load() == kStateStopped; }
  // After IsStopped(): ends and joins the main loop (which normally ran the stop itself).
  void JoinStoppedMainLoop() {
    if (IsStopped()) main_loop_.Stop();
  }
  bool IsStopping() const { return state_.load() == kStateStopping; }
  bool IsGameStarted() const { return state_.load() == kStateGameStarted; }
  std::int32_t GetState() const { return state_.load(); }
  bool IsQuitFlagSet() const { return quit_.load(); }

  const GameServerSettings& GetInitParam() const { return settings_; }
  const Clock& GetClock() const { return clock_; }
  std::string GetAudioDeviceName() const override {
    std::lock_guard<std::mutex> guard(game_lock_);
    return audio_device_name_;
  }
  std::int32_t GetHostClientType() override;

  // Runs the action registered for a console command.
  void OnConsoleCommand(const std::string& command);
  void ShowCommandList();
  CVideoUI& VideoUI() { return video_ui_; }

  // ---- events (GameServerEvents.cpp) ----
  // Queues the entry; dropped once the quit flag is set.
  void PostEvent(const GameServerEvent& event);
  // Removes every queued entry with the id; false once the quit flag is set.
  bool CancelEvent(std::int32_t id);
  // Runs one entry on the main-loop thread.
  void DispatchEvent(const GameServerEvent& event);
  // True when every protected file still has its recorded digest.
  bool CheckProtectedFiles();
  // Counts one encoded video frame; the first one arms the frame-rate watchdog.
  void CountEncodedVideoFrame();
  // The frame rate measured by the last watchdog check.
  std::uint32_t GetMeasuredFps() const { return measured_fps_.load(); }
  std::uint64_t GetTotalEncodedFrames() const { return frames_.total.load(); }

  // ---- indexer orders and reports (GameServerIndexerOwner.cpp) ----
  bool OnIndexerStartAppStream(const Q9::PROTOCOLS::StartAppStream& order);
  bool OnIndexerStopAppStream(const Q9::PROTOCOLS::StopAppStream& order);
  // False when the update was refused (a value outside the stream's bounds).
  std::optional<std::string> OnIndexerUpdateStream(const Q9::PROTOCOLS::UpdateStream& order);
  void OnIndexerWebrtcMessage(const std::string& frame);
  std::string RenewPlayToken();
  std::string RefreshPlayToken(bool rearm) override;
  std::string GetPlayToken() override;
  void SendHeartbeat();
  bool ReportSessionQuit(std::int32_t reason) override;
  void ForwardIndexerEvent(Q9::PROTOCOLS::Event_ZEB2IDX* message) override;
  bool SendToIndexer(const std::string& frame) override;
  // Copies of the last orders received (empty messages before the first).
  Q9::PROTOCOLS::StartAppStream StoredStartOrder() const;
  Q9::PROTOCOLS::StopAppStream StoredStopOrder() const;

  // ---- quit and game end (GameServerQuit.cpp) ----
  // Ends the session: state 5 and the quit event after `delay_ms`.
  void ForceQuit(std::uint32_t delay_ms) override;
  void DoGameEnd(std::int32_t exit_code) override;
  bool HasArchiveUpload() const;
  // The idle-quit request of the game sets these.
  void SetIdleQuitFlags(bool quit_when_idle, bool has_button_input);

  // ---- the players' relays (GameServerClientBusinessOwner.cpp) ----
  void OnUserOnline() override;
  void OnClientContextReset(std::int64_t account_id) override;

  bool DispatchInputOp(const Q9::PROTOCOLS::DeviceOpInput& input, std::int32_t index,
                       std::int32_t encoder_width, std::int32_t encoder_height, std::int32_t ignored,
                       bool force) override;
  void ResetInput(const Q9::PROTOCOLS::DeviceStatusSync& status) override;
  void ResetAllInput() override;
  void RequireIMEList() override;
  void IMESelect(const Q9::PROTOCOLS::IMESelect& select) override;
  void SyncGameCursor() override;
  void PauseIOOutput(std::uint32_t channel) override;
  void ResumeIOOutput(std::uint32_t channel) override;
  bool OpenVideoStreamChannel(const NUX::PROTOCOLS::MediaSettings& settings,
                              std::uint32_t& channel_slot, bool reopen) override;
  void DoRemoveVStreamChannel(std::uint32_t channel) override;
  bool IsVideoChannelStreaming(std::uint32_t channel) override;

  // ---- the channel manager's requests (GameServerVideoStreamChannelOwner.cpp) ----
  void RequireIFrame(std::uint32_t channel) override;
  std::int32_t SetVideoStreamChannel(const NUX::PROTOCOLS::SetVideoStreamChannel& request,
                                     std::uint32_t reply_to, const std::string& log_text) override;

  // ---- the game's URL channel (GameServerUrlChannel.cpp) ----
  // The URL channel's callback: one block of kUrlBlockSize bytes.
  void OnShareMemUrl(const void* view);
  // Opens the URL channel with the game; its blocks reach OnShareMemUrl.
  bool OpenUrlChannel();

  // ---- what the game start manager binds into each proxy (GameServerGameStartOwner.cpp) ----
  void RegisterProxyCallbacks(GameProxyCallbacks& callbacks) override;
  void AddProcessReport(const std::string& report) override;
  void StampGameReadyTime() override;
  // The process start reports collected so far, handed over once.
  std::vector<std::string> TakeProcessReports();

  // ---- what the IO handler delivers (GameServerGSIOHandlerOwner.cpp) ----
  void OnIGAOutEncVideo(NUX::PROTOCOLS::EncodedVideoStream& frame) override;
  void OnIGAOutDeviceOutput(Q9::PROTOCOLS::DeviceOpOutputByType& output) override;
  void OnIGAOutDeviceStatus(Q9::PROTOCOLS::DeviceStatusInfo& status) override;
  void OnIGAOutClientPacket(std::string& packet) override;
  bool OnGameAudioData(std::int32_t codec_type, const NUX::PROTOCOLS::GameAudioData& audio) override;
  // Seconds since the epoch of the first encoded frame of the process; 0 before.
  std::int64_t GetFirstFrameTime() const { return first_frame_time_.load(); }
  std::uint64_t GetKeyMonitorFrameCount() const { return key_monitor_frames_.load(); }

  // ---- the proxy's callback table (GameServerProxyCallbacks.cpp) ----
  void OnIGAInitCfg(NUX::PROTOCOLS::IGAInitCfg& config);
  void OnIGAOutputLog(const NUX::PROTOCOLS::IGAOutputLog& log);
  void OnIGAOutSetStreamChannelResult(const NUX::PROTOCOLS::SetVideoStreamChannel_R& result);
  void OnIGAGetVideoStreamChannels(const NUX::PROTOCOLS::GetVideoStreamChannels& request);
  void OnIGAKickPlayer(const NUX::PROTOCOLS::IGAKickPlayer& message);
  void OnIGAOutputGameBusinesses(const NUX::PROTOCOLS::QueryGameBusiness_RInner& list);
  void OnIGAOutSnapshot(const NUX::PROTOCOLS::Snapshot& snapshot);
  void OnIGAOutGameToWeb(const std::string& text);
  void OnIGAOutIllegalBehaviourNotify(const NUX::PROTOCOLS::IllegalBehaviourNotify& notify);
  std::int32_t OnSendCmd(const NUX::PROTOCOLS::SendCmd& request) override;
  void OnClientActionMessage(const std::string& user_id, const std::string& action) override;

  // ---- web reports and the message SDK (GameServerReports.cpp) ----
  // Worker bodies; each runs on a report worker of its own.
  void DoUploadSnapshot(const NUX::PROTOCOLS::Snapshot& snapshot);
  void DoIllegalBehaviourNotify(const NUX::PROTOCOLS::IllegalBehaviourNotify& notify);
  void GameMsgToWeb(const std::string& text);
  void SendToMsgSDK(const Q9::PROTOCOLS::SendMsg& message) override;
  std::int32_t SendMsgToMsgSDK(const Q9::PROTOCOLS::SendMsg& message);
  void OnMsgSdkMessage(const std::uint8_t* data, std::uint32_t length);

  // ---- the start-game procedure (GameServerStart.cpp) ----
  // Starts the order's game; on success the state becomes 3.
  bool HandleStartGame(const NUX::PROTOCOLS::GSMStartGame& order, std::int32_t* code, std::int32_t* detail);
  bool StartGameWithRequest(const NUX::PROTOCOLS::GSMStartGame& order, std::int32_t* code,
                            std::int32_t* detail);
  // One game per process. On false `code` (when given) holds 66, 72, 73, 74,
  // 76, 78 or 79 and `detail` the script's detail code for 73 and 74.
  // Without an order every order field reads as absent.
  bool StartGame(std::int32_t game_id, const std::string& game_dir, std::int32_t input_device,
                 std::int64_t start_cid, const std::string& archive_key, const std::string& game_cfg_md5,
                 const std::string& package_path, std::int32_t* code, std::int32_t* detail,
                 const NUX::PROTOCOLS::GSMStartGame* order);
  GameStartInfo GetGameStartInfo() const;
  std::int32_t GetCaptureMode() const { return capture_mode_.load(); }
  std::int64_t GetStartCid() const { return start_cid_.load(); }
  std::int64_t GetGameStartTime() const { return game_start_time_.load(); }

  // ---- environment and archive scripts (GameServerScripts.cpp) ----
  // Runs the environment script on a worker and waits for it at most the
  // configured time; `detail` receives the worker's detail code.
  bool PrepareGameEnvironment(std::int32_t input_device, const GameStartInfo& info, const std::string& language,
                              const std::string& game_cfg_md5, std::int64_t start_cid,
                              std::int32_t extreme_mode_level, const std::string& graphics_quality,
                              const std::string& timezone, std::int32_t& detail);
  // Restores the player's archive into the game folder.
  bool HandlePersonalStorage(const NUX::PROTOCOLS::GSMStartGame& order, const std::string& game_folder,
                             std::int32_t& detail);
  // The archive download's detail code for a script result.
  static std::int32_t ArchiveDownloadDetail(std::int32_t exit_code);
  // The environment worker's detail code for a runner result and exit code.
  static std::int32_t EnvPrepareDetail(std::int32_t run_result, std::int32_t exit_code);

  // ---- streaming start (GameServerStreaming.cpp) ----
  // Completes the request's media settings; on false the reply says why.
  bool CheckStartStreaming(NUX::PROTOCOLS::GSMStartStreaming& request,
                           NUX::PROTOCOLS::GSMStartStreaming_R* reply);
  // Checks the settings and completes missing encoder values in place.
  bool ValidateMediaSettings(NUX::PROTOCOLS::MediaSettings& settings, std::int32_t* code, std::string* text);
  bool StartStreaming(NUX::PROTOCOLS::GSMStartStreaming& request, NUX::PROTOCOLS::GSMStartStreaming_R* reply,
                      StreamingPlayer& player, std::int32_t game_mode);
  std::int64_t GetAccountId() const { return account_id_.load(); }
  std::int32_t GetPlayMode() const { return play_mode_.load(); }
  std::int32_t GetSnapshotSession() const { return snapshot_session_.load(); }
  // Seconds since the epoch when the game process was created; 0 before.
  std::int64_t GetGameReadyTime() const { return game_ready_time_.load(); }

  // ---- the session handler's road through the core (GameServerClientBusinessOwner.cpp) ----
  std::int64_t GetSessionId() override;
  bool StartGameWithRequest(const NUX::PROTOCOLS::GSMStartGame& order, std::int32_t& code) override;
  bool CheckStartStreaming(NUX::PROTOCOLS::GSMStartStreaming& request,
                           NUX::PROTOCOLS::GSMStartStreaming_R& reply) override;
  bool StartStreaming(NUX::PROTOCOLS::GSMStartStreaming& request, NUX::PROTOCOLS::GSMStartStreaming_R& reply,
                      StreamingSeat& seat, std::int32_t game_mode) override;
  // True (and the forced quit scheduled) when the session ends with its last
  // player: the game asked to quit when idle, a player used the game's
  // buttons, or the indexer's stop order has been carried out.
  bool DoNoUserQuit() override;
  void OnSessionStopped() override;
  SessionReportValues GetSessionReportValues() override;

  // ---- file helpers of the start-game procedure (GameServerFiles.cpp) ----
  static bool FileExists(const std::string& path);
  static bool DeleteFile(const std::string& path);
  static bool WriteFile(const std::string& path, const std::string& content);

 private:
  // The indexer link's view of the server.
  class IndexerLink : public IIndexerOwner {
   public:
    explicit IndexerLink(GameServer& server) : server_(server) {}
    void PostEvent(const DelayedEvent& event) override;
    void CancelEvent(std::int32_t event_id) override;
    bool IsGameStarted() const override;
    void OnIndexerStartAppStream(const Q9::PROTOCOLS::StartAppStream& message) override;
    void OnIndexerStopAppStream(const Q9::PROTOCOLS::StopAppStream& message) override;
    void OnIndexerUpdateStream(const Q9::PROTOCOLS::UpdateStream& message,
                               Q9::PROTOCOLS::UpdateStream_R& reply) override;
    void OnIndexerWebrtcMessage(const std::string& frame) override;
    std::string RenewPlayToken() override;
    std::int64_t ContainerId() const override;

   private:
    GameServer& server_;
  };

  // Frames encoded since the last watchdog check, and in total.
  struct EncodedFrameCounter {
    std::atomic<bool> armed{false};
    std::atomic<std::uint32_t> since_check{0};
    std::atomic<std::int64_t> check_time_ms{0};
    std::atomic<std::uint64_t> total{0};
  };

  enum class InitStep { kDone, kFailed };

  // GameServer.cpp
  void InitInnerMembers();
  InitStep LocateAudioCable();
  InitStep CreateComponents(std::int32_t* code);
  void CopySettings(const GSInitParam& param);
  InitStep InitializeComponents(const GSInitParam& param);
  void InitializeMsgSdk();
  void ReleaseComponents();
  void PostStartupEvents();

  // GameServerStart.cpp
  std::int64_t NowSeconds() const;
  void SetLogContext(std::int32_t game_id, std::int64_t start_cid, const NUX::PROTOCOLS::GSMStartGame& order);
  void ChooseGameAudio(GameStartInfo& info);
  void StartIOHandler();

  // GameServerScripts.cpp
  struct EnvPrepareRun;
  std::int32_t RunScript(const std::string& params, std::int32_t& exit_code);
  bool TakeSyncLock(std::int32_t game_id);
  void PrepareGameEnv(std::int32_t input_device, const std::string& language, const GameStartEnvParam& param,
                      const std::shared_ptr<EnvPrepareRun>& run);
  // Waits for the run's result until the preparation time-out passes by the
  // core's clock; false when it ran out first.
  bool WaitForEnvPrepare(EnvPrepareRun& run, std::int32_t& detail);
  void JoinReportedEnvWorker(const std::shared_ptr<EnvPrepareRun>& run);
  // Waits for a preparation worker that outlived its wait.
  void JoinEnvWorker();

  // GameServerEvents.cpp
  void MainLoop(const StopToken& token, Clock::TimePoint started);
  void RunDueEvents();
  void PostOwnEvent(std::int32_t id, std::uint32_t delay_ms);
  void OnQuitEvent();
  void OnFpsCheckEvent();
  void OnProtectFilesEvent();
  void KickForIllegalBehaviour();
  std::int64_t NowMs() const;

  // GameServerScripts.cpp
  void UploadPersonalStorage();

  // GameServerReports.cpp
  std::optional<std::string> EvidenceToUpload(const std::string& path) const;

  // GameServerGSIOHandlerOwner.cpp
  std::shared_ptr<platform::SyncEvent> KeyMonitorEncodeEvent();
  bool KeyMonitorOn();

  GameServerOptions options_;
  const Clock& clock_;
  PlayToken play_token_;
  CShareMemChannel url_channel_;
  IndexerLink indexer_link_{*this};

  std::shared_ptr<IClientBusinessHandler> client_business_handler_;
  std::shared_ptr<IndexerExchangeEndpoint> indexer_endpoint_;
  std::shared_ptr<IGameStartManager> game_start_manager_;
  std::shared_ptr<IGSIOHandler> io_handler_;
  std::shared_ptr<IVideoStreamChannelMgr> channel_manager_;
  std::shared_ptr<CMsgSDKManager> msg_sdk_manager_;
  std::shared_ptr<IAudioLocator> audio_locator_;

  std::mutex init_lock_;  // orders InitializeGS against FinalizeGS; it guards no member
  GameServerSettings settings_;
  std::atomic<std::int32_t> state_{kStateNew};
  std::atomic<bool> quit_{false};
  DelayedEventQueue events_;  // guarded by its own lock
  EncodedFrameCounter frames_;
  std::atomic<std::uint32_t> measured_fps_{0};

  mutable std::mutex orders_lock_;
  std::unique_ptr<Q9::PROTOCOLS::StartAppStream> start_order_;  // guarded by orders_lock_
  std::unique_ptr<Q9::PROTOCOLS::StopAppStream> stop_order_;    // guarded by orders_lock_

  std::map<std::string, std::function<void()>> console_commands_;
  CCmdHandler cmd_handler_;
  CVideoUI video_ui_;
  std::atomic<bool> archive_uploaded_{false};
  std::atomic<bool> quit_when_idle_{false};
  std::atomic<bool> has_button_input_{false};
  std::atomic<bool> session_stopped_{false};
  std::atomic<std::int32_t> game_exit_code_{0};
  std::mutex process_reports_lock_;
  std::vector<std::string> process_reports_;  // guarded by process_reports_lock_
  std::atomic<std::int64_t> game_ready_time_{0};

  // The running game (game id -1 before the first successful start).
  mutable std::mutex game_lock_;
  GameStartInfo game_start_info_;  // guarded by game_lock_
  // The render endpoint whose sound is recorded for the players.
  std::string audio_device_name_;  // guarded by game_lock_
  std::atomic<std::int32_t> capture_mode_{0};
  std::atomic<std::int64_t> start_cid_{0};
  std::atomic<std::int64_t> game_start_time_{0};
  std::atomic<std::int64_t> env_prepare_start_{0};
  std::atomic<std::int64_t> env_prepare_end_{0};
  std::atomic<std::int64_t> archive_download_start_{0};
  std::atomic<std::int64_t> archive_download_end_{0};
  // The sync lock is tried once per process and held until it ends. No
  // lock: only the environment worker touches them, and one runs at a time.
  bool sync_lock_tried_ = false;
  platform::LockedFile sync_lock_file_;
  // One script at a time; a preparation worker that outlived its wait keeps
  // running and is joined before the next one (or on destruction).
  std::mutex script_lock_;  // held for a whole script run; it guards no member
  std::mutex env_worker_lock_;
  StoppableWorker env_worker_;              // started and stopped under env_worker_lock_
  std::shared_ptr<EnvPrepareRun> env_run_;  // guarded by env_worker_lock_

  // The first served player.
  std::atomic<std::int64_t> account_id_{0};
  std::atomic<std::int32_t> play_mode_{-1};
  std::atomic<std::int32_t> snapshot_session_{0};
  // Written once, by the streaming call that first sets account_id_.
  std::unique_ptr<NUX::PROTOCOLS::MediaSettings> first_media_settings_;

  // What the proxy's reports keep.
  std::atomic<std::int64_t> first_frame_time_{0};
  std::atomic<std::uint64_t> key_monitor_frames_{0};
  std::atomic<std::int32_t> key_monitor_on_{-1};  // -1 until the game has started
  std::mutex key_monitor_lock_;
  std::shared_ptr<platform::SyncEvent> key_monitor_encode_event_;  // guarded by key_monitor_lock_

  // Stopped on destruction (which skips the stop path) or joined after the
  // loop has run the stop itself.
  StoppableWorker main_loop_;
  // Last, so that running reports are joined before anything they read ends.
  ReportWorkers report_workers_;
};

}  // namespace Zephorama::GAMESERVER
