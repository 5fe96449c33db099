// The server's life cycle: construction, initialisation with the creation
// of the components, start-up, the orderly stop and the release.
#include "src/GameServer.h"

#include <chrono>
#include <set>

#include "common/BigDataRecords.h"
#include "common/ConsolePrinter.h"
#include "common/LogManager.h"
#include "common/LogMessage.h"
#include "common/ProcessEnd.h"
#include "main/StartupChecks.h"
#include "platform/media/desktop_duplication.h"
#include "protocol/ProtoPacker.h"
#include "common/LogLevel.h"
#include "protocol_common_old.pb.h"
#include "zeb_indexer.pb.h"

namespace Zephorama::GAMESERVER {

namespace {

constexpr int kWhite = 0;
constexpr int kGreen = 1;
constexpr int kYellow = 2;
constexpr int kRed = 3;

void Console(const char* text, int type) { ConsolePrinter::instance().Print(text, type); }

// Callers come here when either of their two pointers was null, so `code` itself may be the
// missing one.
void SetCode(std::int32_t* code, std::int32_t value) {
  if (code != nullptr) *code = value;
}

// Only the clock's address is stored, and every other option keeps its default, so the clock
// constructor can delegate to the one taking full options.
GameServerOptions WithClock(const Clock& clock) {
  GameServerOptions options;
  options.clock = &clock;
  return options;
}

}  // namespace

GameServer::GameServer(const Clock& clock) : GameServer(WithClock(clock)) {}

// The parameter has been moved from by the time clock_ is bound, so the list reads options_
// instead. That relies on options_ being declared before clock_, and on options_.clock not being
// null, even when the caller builds the options itself.
GameServer::GameServer(GameServerOptions options)
    : options_(std::move(options)),
      clock_(*options_.clock),
      events_([this] { return DelayedEventQueue::TicksSince1601(clock_.now()); }),
      start_order_(std::make_unique<Q9::PROTOCOLS::StartAppStream>()),
      stop_order_(std::make_unique<Q9::PROTOCOLS::StopAppStream>()) {
  if (!options_.exit_process) options_.exit_process = TerminateAfterLogFlush;
  if (options_.video_display) video_ui_.SetDisplay(*options_.video_display);
  settings_.start_time = static_cast<std::uint32_t>(
      std::chrono::system_clock::to_time_t(clock_.now()));
}

GameServer::~GameServer() {
  // The main loop ends first because its thread runs events that use the members stopped below.
  // The console reader ends before Hide, so that no late "show" can open the window again.
  main_loop_.Stop();
  cmd_handler_.Stop();  // its commands act on members destroyed before it
  if (indexer_endpoint_) indexer_endpoint_->Stop();  // its threads call this server
  url_channel_.Close();
  video_ui_.Hide();
  JoinEnvWorker();
}

bool GameServer::InitializeGS(const GSInitParam* param, std::int32_t* code) {
  ZEB_LOG(loglevel::kInfo) << "InitializeGS start";
  if (param == nullptr || code == nullptr) {
    ZEB_LOG(loglevel::kError) << "InitializeGS invoked with NULL params...";
    Console("InitializeGS invoked with NULL params...", kRed);
    SetCode(code, kGsInvalidParams);
    return false;
  }
  // The state test and the later change to kStateInitialized happen under one lock, so two
  // simultaneous calls cannot both pass the test and create the components twice.
  std::lock_guard<std::mutex> guard(init_lock_);
  if (state_.load() != kStateNew) {
    ZEB_LOG(loglevel::kError) << "InitializeGS invoked in wrong time...";
    Console("InitializeGS invoked in wrong time...", kRed);
    *code = kGsWrongState;
    return false;
  }
  Console("\tInitializing GameServer helper objects...", kWhite);
  InitInnerMembers();
  Console("\tDONE!", kWhite);
  if (!platform::DisplayConfigured()) {
    ZEB_LOG(loglevel::kError) << "[GameServer] no X display is configured (DISPLAY is not set): there is no screen "
                                "to capture, so a game start fails";
  }
  // These two are copied ahead of CopySettings because LocateAudioCable already reads them.
  settings_.audios = param->audios;
  settings_.container_id = param->container_id;
  if (LocateAudioCable() == InitStep::kFailed) return false;
  if (CreateComponents(code) == InitStep::kFailed) return false;
  ProtoPacker::Instance().SetProjFlag(kProjectFlag);
  CopySettings(*param);
  Console("\tInitializing components...", kWhite);
  // The manager refuses an interval above 10000 ms, so a configured 12000 ends the initialisation
  // here, with `code` left as the caller set it.
  if (!channel_manager_->Initialize(settings_.video.no_gop_i_frame_gen_interval)) {
    ZEB_LOG(loglevel::kError) << "InitializeGS FAILED on init VStreamChannelMgr...";
    Console("\t\tCan not init VStreamChannelMgr...", kRed);
    return false;
  }
  if (InitializeComponents(*param) == InitStep::kFailed) {
    ReleaseComponents();
    ZEB_LOG(loglevel::kInfo) << "InitializeGS end";
    return false;
  }
  Console("\tDONE!", kWhite);
  Console("\tReading game list file...", kWhite);
  // Startup refuses kStateNew, so it is accepted only from here on. The failure paths above leave
  // the state at kStateNew, which lets InitializeGS be called again.
  state_ = kStateInitialized;
  settings_.console_title = ConsoleTitle(settings_.container_id).substr(0, kConsoleTitleLimit);
  InitializeMsgSdk();
  ZEB_LOG(loglevel::kInfo) << "InitializeGS end";
  return true;
}

void GameServer::InitInnerMembers() {
  console_commands_ = {
      {"show", [this] { video_ui_.Show(); }},
      {"showin", [] {}},
      {"hide", [this] { video_ui_.Hide(); }},
      {"help", [this] { ShowCommandList(); }},
      {"reloadgf", [] {}},
  };
  // The names given to the reader are taken from the action table itself, so a command added to
  // the table is recognised without a second list to maintain. The table must therefore be filled
  // first.
  std::set<std::string> names;
  for (const auto& entry : console_commands_) names.insert(entry.first);
  // A console that cannot be set up is logged but does not fail the initialisation.
  if (!cmd_handler_.Initialize(names, [this](const std::string& command) {
        OnConsoleCommand(command);
      })) {
    ZEB_LOG(loglevel::kError) << "Console cmd handler FAILED on init...";
    Console("\t\tCan not initialize Console cmd handler...", kRed);
  }
}

// Fails only when a sound server exists and the cable cannot be found or cannot be made the
// default capture device. Otherwise the device name, possibly empty, is stored for
// GetAudioDeviceName.
GameServer::InitStep GameServer::LocateAudioCable() {
  if (options_.components.audio_locator) audio_locator_ = options_.components.audio_locator();
  // Without a sound server the agent runs without game sound (the audio
  // devices said so, once): there is no cable to look for.
  const bool sound = audio_locator_ && audio_locator_->HasSoundServer();
  std::string device_name;
  // Only the first audio entry with a type asks for the cable.
  for (const auto& [key, audio] : settings_.audios) {
    (void)key;
    if (audio.type == 0 || !sound) continue;
    const std::optional<std::string> device = audio_locator_->GetAudioDevice(kAudioCableLine);
    if (!device) {
      ZEB_LOG(loglevel::kError) << "InitializeGS FAILED: Can not locate audio cable!";
      return InitStep::kFailed;
    }
    device_name = *device;
    break;
  }
  // Container 300 sets the host's default capture device, since 300 % 100 is 0; container 301
  // leaves it alone.
  if (sound && settings_.container_id % kDefaultCaptureContainerModulus == 0) {
    if (!audio_locator_->SetDefaultCaptureDeviceByName(device_name)) {
      ZEB_LOG(loglevel::kError) << "set default audio device failed! device:" << device_name;
      return InitStep::kFailed;
    }
    ZEB_LOG(loglevel::kInfo) << "set default auido device ok";
  }
  ZEB_LOG(loglevel::kInfo) << "get audio device name:" << device_name;
  // Only the assignment needs the lock, which GetAudioDeviceName also takes; the device lookups
  // above run without it.
  std::lock_guard<std::mutex> guard(game_lock_);
  audio_device_name_ = device_name;
  return InitStep::kDone;
}

GameServer::InitStep GameServer::CreateComponents(std::int32_t* code) {
  // A factory that is not set leaves its pointer null, and the test after the calls catches that
  // together with a factory that returned null. Components are created one after another, so a
  // factory calling back into the server may find the later ones still null. The audio locator is
  // not part of the test, because the server can run without it.
  const GameServerComponents& make = options_.components;
  if (make.game_start_manager) game_start_manager_ = make.game_start_manager(*this);
  if (make.io_handler) io_handler_ = make.io_handler(*this);
  if (make.indexer_endpoint) indexer_endpoint_ = make.indexer_endpoint(indexer_link_);
  if (make.channel_manager) channel_manager_ = make.channel_manager(*this);
  if (make.msg_sdk_manager) msg_sdk_manager_ = make.msg_sdk_manager();
  if (make.client_business_handler) client_business_handler_ = make.client_business_handler(*this);
  if (game_start_manager_ && io_handler_ && indexer_endpoint_ && channel_manager_ && msg_sdk_manager_ &&
      client_business_handler_) {
    return InitStep::kDone;
  }
  ZEB_LOG(loglevel::kError) << "InitializeGS FAILED on creating modules...";
  Console("\tInitializeGS FAILED on creating modules...", kRed);
  *code = kGsCreateModulesFailed;
  return InitStep::kFailed;
}

void GameServer::CopySettings(const GSInitParam& param) {
  static_cast<GSInitParamBase&>(settings_) = param;
  // The assignment above copies only the base part of the parameters. A section added to
  // GSInitParam outside that base needs its own line here, or settings_ never receives it.
  settings_.game_start = param.game_start;
  settings_.video = param.video;
  settings_.audios = param.audios;
  settings_.bitrate_modify_filter = param.bitrate_modify_filter;
  settings_.upstream_video = param.upstream_video;
  settings_.short_video = param.short_video;
  settings_.bandwidth_report = param.bandwidth_report;
  settings_.op_business = param.op_business;
  // The game start replaces it with the game start manager's mode.
  capture_mode_ = settings_.game_start.capture_mode;
  SetLogModuleVersion(settings_.version);
}

GameServer::InitStep GameServer::InitializeComponents(const GSInitParam& param) {
  // Part of the values comes from settings_, so CopySettings must have run before this.
  GameStartManagerSettings start;
  start.wait_game_load_max_time = settings_.game_start.wait_game_load_max_time;
  start.wait_game_load_min_time = settings_.game_start.wait_game_load_min_time;
  start.capture_mode = settings_.game_start.capture_mode;
  start.container_id = settings_.container_id;
  start.elementary_stream_path = settings_.video.es_stream_path;
  start.game_roots.assign(param.game_roots.begin(), param.game_roots.end());
  game_start_manager_->SetSettings(start);

  const IndexerParams indexer = param.indexer;
  ClientBusinessSettings business;
  business.uds_keep_alive = param.uds_keep_alive;
  business.client_net = param.client_net;
  business.op_business = param.op_business;
  business.raw_video_path = param.raw_video_path;
  business.bitrate_modify_filter = param.bitrate_modify_filter;
  business.container_id = param.container_id;
  business.log_dir = param.logdir;
  // The indexer endpoint comes first; if it fails, the business handler is not initialised at all.
  // The caller releases the components on either failure.
  if (!indexer_endpoint_->InitializeIndexerEndpoint(indexer)) return InitStep::kFailed;
  if (!client_business_handler_->InitializeClientBusinessHandler(business)) return InitStep::kFailed;
  return InitStep::kDone;
}

void GameServer::InitializeMsgSdk() {
  const std::int32_t result = msg_sdk_manager_->Init(
      [this](const std::uint8_t* data, std::uint32_t length) { OnMsgSdkMessage(data, length); });
  // An error here costs only the private channel, so it is logged and not reported to the caller.
  if (result != 0) {
    ZEB_LOG(loglevel::kWarning) << "[MSGSDK]msg sdk init error! can not use private channel";
  }
}

// The channel manager and the message SDK stay.
void GameServer::ReleaseComponents() {
  // All four components are told to shut down before any pointer is dropped, so one that calls
  // back through the server while stopping still finds the others. The null tests make a repeated
  // call do nothing.
  if (game_start_manager_) game_start_manager_->StopStartThreads();
  if (io_handler_) io_handler_->Uninitialize();
  if (indexer_endpoint_) indexer_endpoint_->Release();
  if (client_business_handler_) client_business_handler_->ReleaseRtc();
  game_start_manager_.reset();
  io_handler_.reset();
  indexer_endpoint_.reset();
  client_business_handler_.reset();
}

void GameServer::OnConsoleCommand(const std::string& command) {
  // A command without an entry in the table is ignored.
  const auto found = console_commands_.find(command);
  if (found != console_commands_.end()) found->second();
}

void GameServer::ShowCommandList() {
  static const char* const kLines[] = {
      "\t********** CMD list **********",
      "\t[help] - Show acceptable command list.",
      "\t[hide]     - Hide video.",
      "\t[reloadgf] - Reload game list file immediately.",
      "\t[show]     - Display video.",
      "\t[showin]   - Display video and accept input.",
  };
  for (const char* line : kLines) ConsolePrinter::instance().PrintWString(line, kGreen);
}

std::int32_t GameServer::GetHostClientType() {
  // There is no handler before InitializeGS or after ReleaseComponents; the type then reads as 0.
  return client_business_handler_ ? client_business_handler_->GetPrimaryClientType() : 0;
}

bool GameServer::Startup(const GameStartupParam* param, std::int32_t* code) {
  ZEB_LOG(loglevel::kInfo) << "GameServer Startup";
  if (param == nullptr || code == nullptr) {
    ZEB_LOG(loglevel::kError) << "Startup invoked with NULL params...";
    Console("\tStartup invoked with NULL params...", kRed);
    SetCode(code, kGsInvalidParams);
    return false;
  }
  if (state_.load() == kStateNew) {
    ZEB_LOG(loglevel::kError) << "Startup invoked in wrong time...";
    Console("\tStartup invoked in wrong time...", kRed);
    *code = kGsWrongState;
    return false;
  }
  Console("\tStarting IndexerExchangeEndpoint...", kWhite);
  if (indexer_endpoint_) indexer_endpoint_->Start();  // a failed connect is retried by the link
  Console("\tDONE!", kWhite);
  // Without the console reader the server still runs, so a failure is only logged.
  if (!cmd_handler_.Start()) {
    Console("\tCan not start console cmd handler...", kRed);
    ZEB_LOG(loglevel::kError) << "Error on start console handler...";
  }
  // When the game start below fails, Startup returns with the loop already running. This test lets
  // a second Startup go on without starting it again.
  if (!main_loop_.Started()) {
    const Clock::TimePoint started = clock_.now();
    main_loop_.Start([this, started](const StopToken& token) { MainLoop(token, started); });
  }
  // With start_mode 1 no game is started here and `param->game` is not used. In other modes a
  // failed start returns before the session threads are started, with the reason put in `code` by
  // StartGame.
  if (settings_.start_mode != 1) {
    std::int32_t detail = 0;
    if (!StartGame(param->game, std::string(), settings_.inputdevice, 0, std::string(), std::string(),
                   std::string(), code, &detail, nullptr)) {
      return false;
    }
  }
  Console("\t[GameServer::Startup]Starting ClientBusinessHandler...", kWhite);
  if (client_business_handler_) client_business_handler_->StartThreads();
  *code = 0;
  Console("\tDONE!", kWhite);
  state_ = kStateStarted;
  PostStartupEvents();
  ZEB_LOG(loglevel::kInfo) << "zeb startup OK...";
  return true;
}

void GameServer::PostStartupEvents() {
  PostOwnEvent(kEventReloadGameList, settings_.reload_game_list_file_interval);
  // With no protected files configured, no check is queued at all.
  if (!settings_.protect_files.empty()) {
    PostOwnEvent(kEventCheckProtectFiles, options_.first_protect_check_delay_ms);
  }
}

void GameServer::Stop() {
  ZEB_LOG(loglevel::kInfo) << "GS Stopping...";
  // The key-monitor events of the start-game procedure are closed here once
  // that procedure exists.
  const std::int32_t state = state_.load();
  // A server that was not initialised has nothing to stop, and a second call after a finished stop
  // returns here.
  if (state == kStateNew || state == kStateStopped) return;
  state_ = kStateStopping;
  // The main loop is not stopped here: it normally runs this method itself, and a thread cannot
  // join itself. JoinStoppedMainLoop does that afterwards from another thread.
  cmd_handler_.Stop();
  if (indexer_endpoint_) indexer_endpoint_->Stop();
  if (client_business_handler_) client_business_handler_->Stop();
  // Set only after all three have stopped, because IsStopped and FinalizeGS take this state as the
  // sign that the stop is complete.
  state_ = kStateStopped;
  ZEB_LOG(loglevel::kInfo) << "GS Stop OK...";
}

void GameServer::FinalizeGS() {
  ZEB_LOG(loglevel::kWarning) << "[GameServer::FinalizeGS]";
  std::lock_guard<std::mutex> guard(init_lock_);
  // In any other state nothing is released, so Stop has to finish first.
  if (state_.load() != kStateStopped) return;
  url_channel_.Close();
  JoinEnvWorker();  // before the logs it writes to end
  LogManager::instance().Shutdown();
  ReleaseComponents();
  // InitializeGS accepts only this state, so the server can be initialised again; init_lock_ keeps
  // such a call waiting until the release is done.
  state_ = kStateNew;
}

}  // namespace Zephorama::GAMESERVER
