/*
 * Carries a start order from the core to a running game and carries the game's end back. StartGame
 * stores the order in members, lets a worker thread build, initialise and start a new proxy, and
 * waits until that thread stores its outcome in start_result_. The order's members have no lock:
 * they are written only after the earlier thread is joined and before the next one exists. The
 * proxy calls back through weak references to this manager, and game_started_ lets one exit per
 * started game reach the core. QuitGame shuts the current proxy down and then ends the process.
 */
#include "GameProxy/CGameStartManager.h"

#include <chrono>
#include <exception>
#include <thread>

#include "GSINNER.pb.h"
#include "GameProxy/CFBCGameProxy.h"
#include "GameProxy/CGameXmlConfig.h"
#include "common/LogLevel.h"
#include "common/LogMessage.h"
#include "common/NamedChannelTable.h"
#include "common/ProcessEnd.h"
#include "protocol_common_old.pb.h"

namespace Zephorama::GAMESERVER {

namespace {

// StartGame notices a finished start at most about one such period late.
constexpr std::chrono::milliseconds kStartPollPeriod{16};

// "{}" in `format` replaced by the number.
std::string FormatNumber(std::string format, std::int32_t number) {
  // Only the first pair of braces is replaced, and a text without one comes back unchanged: "mode
  // = {} failed" with 5 gives "mode = 5 failed".
  const std::size_t braces = format.find("{}");
  if (braces != std::string::npos) format.replace(braces, 2, std::to_string(number));
  return format;
}

}  // namespace

// Only hooks left empty get a default, so a test can replace one and keep the other.
CGameStartManager::CGameStartManager(IGameStartOwner& owner, Hooks hooks) : owner_(owner), hooks_(std::move(hooks)) {
  if (!hooks_.exit_process) hooks_.exit_process = [](int exit_code) { TerminateAfterLogFlush(exit_code); };
  if (!hooks_.make_proxy) {
    hooks_.make_proxy = [this] {
      CFBCGameProxy::Options options;
      // The roots are read when a proxy is made, not when the hook is set, so settings given after
      // construction count. The inner factory then holds its own copy and doesn't depend on this
      // manager.
      options.game_roots = settings_.game_roots;
      return std::make_shared<CGameProxy>([options](std::int32_t capture_mode) -> std::shared_ptr<CGameProxyBase> {
        if (capture_mode != kCaptureModeFrameBuffer) return nullptr;
        return std::make_shared<CFBCGameProxy>(options);
      });
    };
  }
}

// The start thread works on this object through a plain pointer, so it must be finished before the
// members go.
CGameStartManager::~CGameStartManager() { StopStartThreads(); }

bool CGameStartManager::SetSettings(const GameStartManagerSettings& settings) {
  settings_ = settings;
  // The maximum is settled first because the minimum is compared with it. A maximum of 0 becomes
  // 60; a minimum of 30 is then kept, while one of 60 is replaced by 6.
  if (settings_.wait_game_load_max_time == 0) settings_.wait_game_load_max_time = kDefaultWaitGameLoadMaxTime;
  if (settings_.wait_game_load_min_time >= settings_.wait_game_load_max_time) {
    settings_.wait_game_load_min_time = kDefaultWaitGameLoadMinTime;
  }
  // Holds until a start order brings its own capture mode.
  capture_mode_ = settings_.capture_mode;
  return true;
}

GameStartManagerSettings CGameStartManager::Settings() const { return settings_; }

void CGameStartManager::StopStartThreads() { JoinStartThreads(); }

// Start threads have no interruption point: an earlier one is waited for.
void CGameStartManager::JoinStartThreads() {
  // The lock stays held during the wait, so a second caller blocks until the thread has been
  // joined. The start thread must therefore not take this lock itself.
  std::lock_guard<std::mutex> guard(start_thread_lock_);
  start_thread_.Stop();
}

bool CGameStartManager::StartGame(GameStartRequest request) {
  // Must stay first: an earlier start thread may still be reading the members that are overwritten
  // below.
  JoinStartThreads();
  multi_encoder_ = request.multi_encoder;
  start_cid_ = request.start_cid;
  grab_mode_ = request.grab_mode;
  sync_mode_ = request.sync_mode;
  client_cursor_ = request.client_cursor;
  process_notice_cfg_ = std::move(request.process_notice_cfg);
  launch_width_ = request.launch_width;
  launch_height_ = request.launch_height;
  pass_through_ = std::move(request.pass_through);
  start_info_ = std::move(request.info);
  capture_mode_ = start_info_.capture_mode;
  ZEB_LOG(loglevel::kInfo) << "[StartGame] prepare start game, captureMode:" << capture_mode_.load()
                           << ", GameConfigPkgPath =" << start_info_.game_pkg_path;

  // Cleared before the thread starts. Done later, it could wipe out a result already stored, and
  // the wait below would never end.
  start_result_ = static_cast<std::int32_t>(StartOutcome::kNone);
  // The proxy's StartGame takes the container id in 32 bits, the form every
  // proxy implementation and its stand-ins share, so it is narrowed here,
  // once, where it leaves the start manager. Nothing is lost by it: no
  // implementation reads that argument, and the game's reports take the
  // full-width id from the proxy configuration (GameProxyCfg::container_id).
  const auto narrowed_container_id = static_cast<std::int32_t>(request.container_id);
  IGameProxyHost* host = request.host;
  {
    std::lock_guard<std::mutex> guard(start_thread_lock_);
    const StoppableWorker::StartResult started = start_thread_.Start(
        [this, host, narrowed_container_id](const StopToken&) { RunStartThread(host, narrowed_container_id); });
    // Without a thread nobody would store a result, so this path has to leave before the wait.
    if (started != StoppableWorker::StartResult::kStarted) {
      ZEB_LOG(loglevel::kError) << "[StartGame] start thread could not be created";
      return false;
    }
  }
  // There is no time limit here: the loop ends because RunStartThread stores 1 or -1 on both its
  // normal and its exception path.
  while (start_result_.load() == static_cast<std::int32_t>(StartOutcome::kNone)) {
    std::this_thread::sleep_for(kStartPollPeriod);
  }
  // The result is the thread's last step: it is joined now, not at the quit,
  // so an agent that ends mid-game leaves no finished thread unjoined.
  JoinStartThreads();
  // Reads the outcome and resets it in one step: 1 gives true, -1 gives false.
  const std::int32_t result = start_result_.exchange(static_cast<std::int32_t>(StartOutcome::kNone));
  return result != static_cast<std::int32_t>(StartOutcome::kFailed);
}

// Whatever happens on the way, the waiting caller gets a result.
void CGameStartManager::RunStartThread(IGameProxyHost* host, std::int32_t container_id) {
  // Starts as a failure, so an exception that skips the assignment below is reported as one.
  StartOutcome outcome = StartOutcome::kFailed;
  try {
    outcome = StartThroughNewProxy(host, container_id);
  } catch (const std::exception& error) {
    ZEB_LOG(loglevel::kError) << "[StartGame] start thread failed: " << error.what();
  } catch (...) {
    ZEB_LOG(loglevel::kError) << "[StartGame] start thread failed";
  }
  start_result_ = static_cast<std::int32_t>(outcome);
}

CGameStartManager::StartOutcome CGameStartManager::StartThroughNewProxy(IGameProxyHost* host,
                                                                        std::int32_t container_id) {
  ZEB_LOG(loglevel::kInfo) << "[GameStartManager] user start game";
  std::shared_ptr<CGameProxy> proxy = hooks_.make_proxy();
  {
    // The proxy is published before it is initialised, so a quit or a settings call from another
    // thread can already find it. One that then fails stays here until the next start replaces it.
    std::lock_guard<std::mutex> guard(proxy_lock_);
    game_proxy_ = proxy;
  }
  // Read once, so the mode that is tried and the mode in the error message are the same.
  const std::int32_t capture_mode = capture_mode_.load();
  if (!proxy || !proxy->Initialize(BuildProxyCfg(host), BuildCallbacks(), capture_mode)) {
    ZEB_LOG(loglevel::kError) << FormatNumber("[StartGame]init capture mode = {} failed", capture_mode);
    return StartOutcome::kFailed;
  }
  // The host gets the proxy only once it is initialised, and before the game starts.
  if (host != nullptr) host->SetGameProxy(proxy);
  if (!proxy->StartGame(start_info_.game_xml_path, container_id, pass_through_, BuildLaunchRecord(),
                        ProxyStartOptions{})) {
    return StartOutcome::kFailed;
  }
  // Arms OnGameExit, which ignores exits while this is false; a failed start therefore causes no
  // game end in the core.
  game_started_ = true;
  if (host != nullptr) host->StartKeyMonitor(start_info_.key_monitor);
  return StartOutcome::kStarted;
}

GameProxyCallbacks CGameStartManager::BuildCallbacks() {
  GameProxyCallbacks callbacks;
  // The owner fills the table first, so the manager's own entry below replaces whatever the owner
  // put in that place.
  owner_.RegisterProxyCallbacks(callbacks);
  // A weak reference, because the proxy stores these callbacks and the manager stores the proxy: a
  // strong one would keep both alive for good. Once the manager is gone the callback does nothing.
  std::weak_ptr<CGameStartManager> self = weak_from_this();
  callbacks.register_game_process = [self](NUX::PROTOCOLS::RegisterGameProcess& message) {
    if (auto manager = self.lock()) manager->OnRegisterGameProcess(message);
  };
  return callbacks;
}

GameProxyCfg CGameStartManager::BuildProxyCfg(IGameProxyHost* host) {
  std::weak_ptr<CGameStartManager> self = weak_from_this();
  GameProxyCfg cfg;
  // The host is captured as a plain pointer, null allowed, so a host that is given must outlive
  // the proxy's use of this callback.
  cfg.set_output_paused = [host](bool paused) {
    if (host != nullptr) host->SetOutputPaused(paused);
  };
  cfg.on_game_exit = [self](std::uint32_t exit_code) {
    if (auto manager = self.lock()) manager->OnGameExit(exit_code);
  };
  cfg.report_process = [self](const std::string& report) {
    if (auto manager = self.lock()) manager->ReportProcess(report);
  };
  cfg.on_game_started = [self] {
    if (auto manager = self.lock()) manager->OnGameStarted();
  };
  cfg.get_host_client_type = [self] {
    auto manager = self.lock();
    // With the manager gone the client type is reported as 0.
    return manager ? manager->GetHostClientType() : 0;
  };
  cfg.container_id = settings_.container_id;
  cfg.elementary_stream_path = settings_.elementary_stream_path;
  cfg.process_start_notice_cfg = process_notice_cfg_;
  cfg.multi_encoder = multi_encoder_;
  cfg.sync_mode = sync_mode_;
  cfg.client_cursor = client_cursor_;
  // The configured capture path, so that the window grabber can be chosen.
  cfg.grab_mode = grab_mode_;
  cfg.keyboard_input_mode = CGameXmlConfig::Instance().keyboard_input_mode;
  cfg.audio_device_name = owner_.GetAudioDeviceName();
  cfg.start_info = start_info_;
  cfg.optimised_pacing = 0;
  return cfg;
}

// Joins three sources: the start information, the display size of the order and the explorer
// switch from the game XML configuration. It runs on the start thread, after StartGame has written
// the members.
GameLaunchRecord CGameStartManager::BuildLaunchRecord() const {
  GameLaunchRecord launch;
  launch.kill_explorer = CGameXmlConfig::Instance().kill_explorer;
  launch.game_id = start_info_.game_id;
  launch.game_path = start_info_.game_pkg_path;
  launch.game_xml_path = start_info_.game_xml_path;
  launch.extra_args = start_info_.start_app_param;
  launch.display_width = launch_width_;
  launch.display_height = launch_height_;
  return launch;
}

// Acts once per game: a second report of the same game does nothing.
void CGameStartManager::OnGameExit(std::uint32_t exit_code) {
  ZEB_LOG(loglevel::kInfo) << "CGameStartManager OnGameExit";
  // The exchange reads and clears in one atomic step, so if the game's own exit and a quit arrive
  // together only one goes on. Exits without a started game stop here too.
  if (!game_started_.exchange(false)) return;
  JoinStartThreads();
  // Undoes the unsigned cast made on the way: 4294967295 becomes -1 again.
  owner_.DoGameEnd(static_cast<std::int32_t>(exit_code));
}

void CGameStartManager::QuitGame() {
  ZEB_LOG(loglevel::kInfo) << "CGameStartManager::QuitGame";
  // Works on its own reference, so the proxy lives through the whole sequence and proxy_lock_
  // isn't held while the exit callback runs.
  if (std::shared_ptr<CGameProxy> proxy = Proxy()) {
    proxy->RestoreResolution();
    // The game goes with the agent rather than running on without it.
    proxy->TerminateGameProcess();
    // Comes after the termination and runs the exit sequence on this thread, so for a started game
    // the core's game end is done before the process ends below.
    proxy->QuitGame();
  }
  ZEB_LOG(loglevel::kInfo) << "QuitGame success,close process";
  // Reached without a proxy as well: quitting ends the agent even if no game was ever started.
  hooks_.exit_process(kExitAfterQuit);
}

void CGameStartManager::AdjustResolution(std::uint32_t width, std::uint32_t height) {
  NUX::PROTOCOLS::GameResolution resolution;
  resolution.set_render_width(width);
  resolution.set_render_height(height);
  // Without a proxy the new size is dropped, not kept for a later start.
  if (std::shared_ptr<CGameProxy> proxy = Proxy()) proxy->AdjustResolution(resolution);
}

void CGameStartManager::SetPaasConfig(const std::string& config) {
  NUX::PROTOCOLS::PaasConfigInfo info;
  // Setting the field marks it as present even for an empty string, so the facade's presence check
  // lets it through.
  info.set_paas_config(config);
  if (std::shared_ptr<CGameProxy> proxy = Proxy()) proxy->SetPaasConfig(info);
}

bool CGameStartManager::NotifyFirstStreaming() {
  std::shared_ptr<CGameProxy> proxy = Proxy();
  return proxy && proxy->OnFirstStreaming();
}

void CGameStartManager::ReportProcess(const std::string& report) { owner_.AddProcessReport(report); }

void CGameStartManager::OnGameStarted() { owner_.StampGameReadyTime(); }

std::int32_t CGameStartManager::GetHostClientType() { return owner_.GetHostClientType(); }

// The registering process's in-game agent channel is recorded under its
// path, where the channel manager looks for it.
void CGameStartManager::OnRegisterGameProcess(const NUX::PROTOCOLS::RegisterGameProcess& message) {
  ZEB_LOG(loglevel::kInfo) << "[CGameStartManager::OnRegisterGameProcess] " << message.proc_path()
                           << " iga_cc:" << message.iga_cc();
  // An unknown path is only logged: the lookup accepts names that are already expected and the
  // registration has no result to return.
  if (!SetChannelValueByName(message.proc_path(), message.iga_cc())) {
    ZEB_LOG(loglevel::kWarning) << "[CGameStartManager::OnRegisterGameProcess] no game process named "
                                << message.proc_path() << " is expected";
  }
}

// Hands out a counted copy, so callers use the proxy outside the lock and it survives being
// replaced by a new start meanwhile.
std::shared_ptr<CGameProxy> CGameStartManager::Proxy() const {
  std::lock_guard<std::mutex> guard(proxy_lock_);
  return game_proxy_;
}

std::shared_ptr<IGameProxy> CGameStartManager::CurrentProxy() const { return Proxy(); }

}  // namespace Zephorama::GAMESERVER
