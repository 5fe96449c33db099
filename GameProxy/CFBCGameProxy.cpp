/*
 * Runs one game on the host from launch to cleanup. StartGame publishes the process list, checks
 * the program, sets the display, starts the monitor process and then the game, and last the
 * capture and input. One watch thread waits for the monitor's word, or polls the game itself if
 * the link closes, and reports the end through the owner's callbacks; another looks for the
 * monitor's own end. TerminateGameProcess wakes the first watch, and QuitGame joins both and ends
 * leftover processes. The game's handle and exit code are shared under game_lock_, the stop
 * descriptor under stop_lock_.
 */
#include "GameProxy/CFBCGameProxy.h"

#include <algorithm>
#include <cctype>
#include <filesystem>

#include "GameProxy/CDisplayResolutionManager.h"
#include "GameProxy/CGameKeyboard.h"
#include "GameProxy/KeyFilter.h"
#include "GameProxy/CGameXmlConfig.h"
#include "GameProxy/FBCObjectEx/IFBCGlobalStatus.h"
#include "GameProxy/GameArguments.h"
#include "GameProxy/GameProcessList.h"
#include "GameProxy/GameProcessMonitorLink.h"
#include "common/LogLevel.h"
#include "GameProxy/FBCObjectEx/CGameCursor.h"
#include "audio/AudioInputMap.h"
#include "common/LogMessage.h"
#include "platform/process_end.h"
#include "platform/process_snapshot.h"
#include "platform/system_paths.h"
#include "protocol_common.pb.h"
#include "protocol_common_old.pb.h"
#include "sdk_zeb.pb.h"
#include "zeb_indexer.pb.h"

namespace Zephorama::GAMESERVER {
namespace {

namespace fs = std::filesystem;

// Passed to WaitExit while game_lock_ is held, so a GamePid call from another thread can be held
// up for that time.
constexpr std::chrono::milliseconds kExitStatusWait{1000};
// Carried in the game's environment, and so in that of everything it
// starts: the processes of Game.xml's list that came from this agent's game.
constexpr const char* kGameMarkVariable = "ZEB_GAME_OF_AGENT";

// The agent's own process id, so two agents on one host mark their games differently: agent 4120
// gives ZEB_GAME_OF_AGENT=4120.
std::string GameMark() { return std::to_string(platform::CurrentProcessId()); }

// The lambda takes unsigned char because toupper is undefined for negative values, which a plain
// char above 127 can be.
std::string Upper(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::toupper(c); });
  return text;
}

// True when `path` lies inside `root` (both real paths).
bool IsInside(const fs::path& path, const fs::path& root) {
  // Whole path components are compared, not text: /games2/run is not inside /games, though the
  // strings share a prefix.
  auto step = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++step) {
    if (r->empty()) continue;  // the trailing '/' of a root
    if (step == path.end() || *step != *r) return false;
  }
  // Something must be left after the root's components, so the root itself does not count as
  // inside.
  return step != path.end();
}

// A system error as the log shows it: its number and its text.
std::string ErrorText(const std::error_code& error) {
  return std::to_string(error.value()) + " (" + error.message() + ")";
}

const char* SpawnErrorText(std::optional<platform::ChildSpawnError> error) {
  if (!error) return "none";
  switch (*error) {
    case platform::ChildSpawnError::kNotFound: return "not found";
    case platform::ChildSpawnError::kStartFailed: return "start failed";
    case platform::ChildSpawnError::kNoProcessDescriptor: return "no process descriptor";
  }
  return "unknown";
}

}  // namespace

// The later members read options_, not the parameter, which has been moved from. The window
// follower asks for the pid through this object, so it must be stopped before the object goes.
CFBCGameProxy::CFBCGameProxy(Options options)
    : options_(WithMediaDefaults(std::move(options))),
      input_(KeyFilter::Instance(), CGameKeyboard::Instance(), MouseKeyboardInjection::SystemDesktop()),
      gamepad_(options_.pad_bus_factory ? options_.pad_bus_factory() : platform::OpenPadBus()),
      touch_(options_.touch_sink_factory ? options_.touch_sink_factory : MultiTouch::SinkFactory(platform::OpenTouchSink)),
      window_follower_(options_.window_follower, [this] { return GamePid(); }),
      window_capture_(options_.window_capture, WindowCaptureHost()) {
  // Without a configured monitor, the one in the agent's own program folder is used.
  if (options_.monitor_program.empty()) {
    options_.monitor_program = (platform::ExecutableFolder() / monitorlink::kProgramName).string();
  }
}

CFBCGameProxy::~CFBCGameProxy() {
  // The follower and both watches run code on this object's members, so they are stopped while
  // those members still exist.
  window_follower_.Stop();
  ReleaseMediaObjects();
  exit_watch_.Stop();
  crash_watch_.Stop();
  // The process-wide cursor reporter must not report into a proxy that is gone.
  CGameCursor::Instance().Stop();
  CGameCursor::Instance().Initialize({});
}

void CFBCGameProxy::ReleaseOwner() {
  // The watchers are the threads that report through the owner; a stop
  // asked from one of them only flags it, and the report checks the owner.
  // The media objects report through the status's owner.
  status_.SetOwner(nullptr);
  ReleaseMediaObjects();
  exit_watch_.Stop();
  crash_watch_.Stop();
  gamepad_.SetNotification(nullptr);
  ReleaseTextInput();
  // Cleared last, because the accessors for the configuration and callbacks dereference owner_ and
  // code on the threads stopped above may use them.
  owner_ = nullptr;
}

// Needs an owner: it is set by Initialize and gone after ReleaseOwner, and there is no null check
// here. ReportGameEnd tests owner_ first for that reason.
GameProxyCfg& CFBCGameProxy::GetProxyCfg() { return owner_->GetProxyCfg(); }

GameProxyCallbacks& CFBCGameProxy::GetCallbacks() { return owner_->GetCallbacks(); }

bool CFBCGameProxy::Initialize(IGameProxy* owner) {
  // Stored first: the pads' rumble notices, possible from the moment they
  // are plugged, report through the owner.
  owner_ = owner;
  // A failure here or in the text input ends the initialization before the media objects and the
  // cursor reporter are set up; owner_ stays set.
  if (!InitializeInputObjects(owner)) return false;
  if (!InitializeTextInput()) return false;
  InitializeMediaObjects(owner);
  InitializeCursorReporter();
  if (GetProxyCfg().process_start_notice_cfg.empty()) {
    ZEB_LOG(loglevel::kWarning) << "processStartNoticeCfg is empty.not init ProcessStartupReporter....";
  } else {
    process_reporter_.SetProcessJsonString(GetProxyCfg().process_start_notice_cfg);
  }
  return true;
}

// A failure returns at once and undoes none of the steps before it: a changed display size, for
// example, stays until RestoreResolution.
bool CFBCGameProxy::StartGame(const std::string&, std::int32_t, const std::string&, const GameLaunchRecord& launch,
                              const ProxyStartOptions& options) {
  const std::int32_t grab_mode = GetProxyCfg().grab_mode;
  ZEB_LOG(loglevel::kInfo) << "[CFBCGameProxy] GrabMode: " << grab_mode;
  const CGameXmlConfig& xml = CGameXmlConfig::Instance();
  // Written before the monitor is started further down. A list that does not fit ends the launch
  // here, before the display or a process is touched.
  if (WriteGameProcessList(xml.kill_proc_list) != 0) return false;
  mouse_coordinate_mode_ = xml.mouse_coordinate_mode;
  mouse_draw_mode_ = xml.mouse_draw_mode;
  SetNormalExitCode(true, xml.exit_code);
  // Only an absolute path goes on; fs::canonical would resolve a relative one against the agent's
  // own working folder.
  if (xml.exe_name.empty() || xml.exe_name.front() != '/') {
    ZEB_LOG(loglevel::kError) << "[CFBCGameProxy::StartGame] Game proc path is empty.";
    return false;
  }
  const std::optional<std::string> executable = CheckedExecutable(xml.exe_name);
  if (!executable) {
    ZEB_LOG(loglevel::kError) << "[CFBCGameProxy::StartGame] Game proc is not a program inside a game root: "
                              << xml.exe_name;
    return false;
  }
  // Taken from the resolved path, not the configured one: if /games/a/run links to /games/b/run,
  // the game's working folder is /games/b.
  const std::string game_folder = fs::path(*executable).parent_path().string();
  // Done before the spawn, so that the game finds the new desktop size when it starts. The time
  // measured below leaves this step out.
  ApplyLaunchResolution(launch, options.keep_display);
  const auto t0 = std::chrono::steady_clock::now();
  if (!StartGameProcAndWaitFullScreen(game_folder, *executable, xml.exe_args, launch)) return false;
  process_reporter_.StartMonitor(GetProxyCfg());
  ZEB_LOG(loglevel::kInfo) << "[StartGame] start game use: "
                           << std::chrono::duration_cast<std::chrono::milliseconds>(
                                  std::chrono::steady_clock::now() - t0)
                                  .count()
                           << " ms";
  // Started after the monitor is known to run; it shares monitor_ with the exit watch, which is
  // already running by now.
  crash_watch_.Start([this](const StopToken& token) { CheckMonitorCrash(token); });
  // When capture fails the game is already running and both watches are active; the false return
  // does not end them.
  if (!StartCapture(grab_mode)) return false;
  StartInputObjects();
  StartTextInput();
  CGameCursor::Instance().Start();
  return true;
}

// Resolves links and ".." before comparing, so /games/../bin/tool is judged as /bin/tool and
// refused for the root /games. The resolved path is returned, so the path that was checked is the
// one that gets started. With no game root configured, no program passes.
std::optional<std::string> CFBCGameProxy::CheckedExecutable(const std::string& exe_name) const {
  std::error_code error;
  const fs::path real = fs::canonical(exe_name, error);
  if (error || !fs::is_regular_file(real, error)) return std::nullopt;
  for (const std::string& root : options_.game_roots) {
    // A root that does not exist sets the error and is passed over; the next root is still tried.
    const fs::path real_root = fs::canonical(root, error);
    if (!error && IsInside(real, real_root)) return real.string();
  }
  return std::nullopt;
}

CDisplayResolutionManager& CFBCGameProxy::Display() {
  return options_.display != nullptr ? *options_.display : CDisplayResolutionManager::Instance();
}

// The host's size is saved only when the launch size changes it, so that a
// quit puts back a size that was changed and sets no mode otherwise.
void CFBCGameProxy::ApplyLaunchResolution(const GameLaunchRecord& launch, bool keep_display) {
  const GameProxyCfg& cfg = GetProxyCfg();
  // In this case the size in the launch record is ignored, and with keep_display the display is
  // neither saved nor changed.
  if (cfg.start_info.window_resize && cfg.grab_mode == 3) {
    ZEB_LOG(loglevel::kInfo) << "[CFBCGameProxy::StartGame] window capture asks for the largest display";
    if (!keep_display) {
      Display().SaveResolution();
      Display().ModifyResolution(3840, 2160);
    }
    return;
  }
  // A zero in either dimension means that no size was asked for.
  if (launch.display_width == 0 || launch.display_height == 0) return;
  const platform::ScreenPoint screen = input_.ScreenSize();
  if (static_cast<std::int64_t>(launch.display_width) == screen.x &&
      static_cast<std::int64_t>(launch.display_height) == screen.y) {
    return;
  }
  // Here keep_display leaves out the save alone; the change is still made. On a 1920*1080 screen,
  // a launch for 1280*720 with keep_display sets 1280*720 and stores nothing new.
  if (!keep_display) Display().SaveResolution();
  Display().ModifyResolution(launch.display_width, launch.display_height);
}

// The program's path comes first, then the split configured arguments, then the start parameter as
// one argument that is not split. With "-w -q" and "room 7" the result is the path, -w, -q and
// "room 7". An overlong parameter or arguments that cannot be split give no vector.
std::optional<std::vector<std::string>> CFBCGameProxy::GameArgumentVector(const std::string& executable,
                                                                          const std::string& exe_args,
                                                                          const std::string& start_param) {
  if (start_param.size() > kMaxStartParamBytes) return std::nullopt;
  std::optional<std::vector<std::string>> own = SplitGameArguments(exe_args);
  if (!own) return std::nullopt;
  std::vector<std::string> arguments{executable};
  arguments.insert(arguments.end(), own->begin(), own->end());
  if (!start_param.empty()) arguments.push_back(start_param);
  return arguments;
}

bool CFBCGameProxy::StartGameProcAndWaitFullScreen(const std::string& game_folder, const std::string& executable,
                                                   const std::string& exe_args, const GameLaunchRecord& launch) {
  // The call returns once the game is spawned; no step here waits for a window.
  if (!KillExplorer(launch)) return false;
  std::error_code error;
  if (!fs::is_directory(game_folder, error)) {
    ZEB_LOG(loglevel::kError) << "[CFBCGameProxy::StartGameProcAndWaitFullScreen]gameDir not exist:" << game_folder;
    return false;
  }
  // The monitor must be up before the game is spawned, because WatchProcess hands it the game's
  // pid right afterwards.
  if (!StartGameProcessMonitor(launch)) {
    ZEB_LOG(loglevel::kError) << "Start GameProcessMonitor error";
    return false;
  }
  const std::optional<std::vector<std::string>> arguments =
      GameArgumentVector(executable, exe_args, launch.extra_args);
  if (!arguments) {
    ZEB_LOG(loglevel::kError) << "[CFBCGameProxy::StartGameProcAndWaitFullScreen] game arguments refused (open "
                                 "quote, or a start parameter over "
                              << kMaxStartParamBytes << " bytes)";
    return false;
  }
  ZEB_LOG(loglevel::kInfo) << "[CFBCGameProxy::StartGameProcAndWaitFullScreen] create game process, cmd:"
                           << JoinForLog(*arguments);
  platform::ChildSpawnRequest request;
  request.program = executable;
  request.arguments = *arguments;
  request.working_folder = game_folder;
  // As leader of its own group the game has a group id equal to its pid, which EndGameProcesses
  // relies on to reach its children too.
  request.own_process_group = true;
  request.environment = {{kGameMarkVariable, GameMark()}};
  // The game plays where its sound is recorded for the players.
  const std::string& audio_sink = GetProxyCfg().start_info.audio_sink;
  // PulseAudio clients take their default sink from this variable. It is not added when no sink is
  // configured.
  if (!audio_sink.empty()) request.environment.emplace_back("PULSE_SINK", audio_sink);
  std::optional<platform::ChildSpawnError> spawn_error;
  platform::ChildProcess game = platform::ChildProcess::Spawn(request, &spawn_error);
  if (!game.Valid()) {
    ZEB_LOG(loglevel::kError) << "[CFBCGameProxy::StartGameProcAndWaitFullScreen] create game process failed.cmd:"
                              << JoinForLog(*arguments) << ", launchDir:" << game_folder
                              << ", error:" << SpawnErrorText(spawn_error);
    return false;
  }
  // Read before the move below, after which the local handle no longer stands for the game.
  const int pid = game.Pid();
  {
    std::lock_guard<std::mutex> guard(game_lock_);
    game_ = std::move(game);
  }
  // Called outside game_lock_, so the callback can ask for the game's pid without a deadlock.
  if (GetProxyCfg().on_game_started) GetProxyCfg().on_game_started();
  // Must be set before the exit watch starts: WaitGameEnd loops only while it is true, and
  // WatchGameExit drops the report after the monitor's loss when it is false.
  game_running_ = true;
  ZEB_LOG(loglevel::kInfo) << "[CFBCGameProxy::StartGameProcAndWaitFullScreen] Process:" << executable
                           << " , start check alive...";
  monitor_.WatchProcess(pid);
  exit_watch_.Start([this](const StopToken& token) { WatchGameExit(token); });
  return true;
}

// True also when nothing had to be done: the launch did not ask for it, or no such process runs.
// Only the first match is killed, and a failed snapshot or kill stops the launch.
bool CFBCGameProxy::KillExplorer(const GameLaunchRecord& launch) {
  if (!launch.kill_explorer) {
    ZEB_LOG(loglevel::kInfo) << "[CFBCGameProxy::KillExplorer] param == false.  Skip  kill explorer.exe!  ";
    return true;
  }
  ZEB_LOG(loglevel::kInfo) << "[CFBCGameProxy::KillExplorer] Begin kill explorer.exe";
  const platform::ProcessSnapshot snapshot = platform::TakeProcessSnapshot(options_.proc_root);
  if (snapshot.error) {
    ZEB_LOG(loglevel::kError) << "[CFBCGameProxy::KillExplorer] Cann't CreateSnapshort Error:"
                              << ErrorText(snapshot.error);
    return false;
  }
  // At least the agent itself should be listed, so an empty snapshot is treated as a failed one.
  if (snapshot.processes.empty()) {
    ZEB_LOG(loglevel::kError) << "[CFBCGameProxy::KillExplorer] Cann't find any process Error:"
                              << ErrorText(std::make_error_code(std::errc::no_such_process));
    return false;
  }
  for (const platform::ProcessEntry& process : snapshot.processes) {
    if (Upper(process.name) != "EXPLORER.EXE") continue;
    const std::error_code killed = platform::KillProcessByIdWithCause(process.pid);
    if (!killed) return true;
    ZEB_LOG(loglevel::kError) << "[CFBCGameProxy::KillExplorer] Cann't kill Explorer.exe  Error:" << ErrorText(killed);
    return false;
  }
  return true;
}

// Gives 0 on success and -1 on failure. An existing block is used again, so a later launch
// overwrites the list instead of creating a second block.
int CFBCGameProxy::WriteGameProcessList(const std::vector<std::string>& names) {
  if (!monitor_.HasBlock()) {
    ZEB_LOG(loglevel::kInfo) << "[CFBCGameProxy] sharememory not exist,create sharememory for GameProcessMonitor";
    if (!monitor_.CreateBlock()) {
      ZEB_LOG(loglevel::kError) << "[CFBCGameProxy] create file mapping object error!! (" << monitor_.LastFailure()
                                << ").";
      return -1;
    }
  }
  if (monitor_.WriteList(names) != CGameProcessMonitorClient::ListWrite::kWritten) {
    ZEB_LOG(loglevel::kError) << "[CFBCGameProxy] process list of " << GameProcessListSize(names)
                              << " bytes does not fit the " << kGameProcessListBytes << "-byte block";
    return -1;
  }
  ZEB_LOG(loglevel::kInfo) << "[CFBCGameProxy] write share_memory complete, ret:0";
  return 0;
}

bool CFBCGameProxy::StartGameProcessMonitor(const GameLaunchRecord& launch) {
  ZEB_LOG(loglevel::kInfo) << "[CFBCGameProxy::StartGameProcessMonitor] begin start GameProcessMonitor process";
  ZEB_LOG(loglevel::kInfo) << "GameProcessMonitor:"
                           << JoinForLog(CGameProcessMonitorClient::Arguments(
                                  options_.monitor_program, platform::CurrentProcessId(), launch));
  using Start = CGameProcessMonitorClient::StartResult;
  switch (monitor_.Start(options_.monitor_program, launch, options_.monitor_ready_timeout)) {
    case Start::kReady:
      ZEB_LOG(loglevel::kInfo) << "[CFBCGameProxy::StartGameProcessMonitor] Create GameProcessMonitor process: "
                               << options_.monitor_program;
      ZEB_LOG(loglevel::kInfo) << "[CFBCGameProxy::StartGameProcessMonitor] GameProcessMonitor start suceess!";
      return true;
    // A monitor still running from an earlier launch counts as success, and no second one is
    // spawned.
    case Start::kAlreadyRunning:
      ZEB_LOG(loglevel::kInfo) << "StartGameProcessMonitor already started **. so return.";
      return true;
    case Start::kNoLink:
    case Start::kSpawnFailed:
      ZEB_LOG(loglevel::kError) << "[CFBCGameProxy::StartGameProcessMonitor] Start FBCMonitor failed.cmd:"
                                << options_.monitor_program << ", error:" << monitor_.LastFailure();
      return false;
    case Start::kEndedBeforeReady:
      ZEB_LOG(loglevel::kError)
          << "[CFBCGameProxy::StartGameProcessMonitor] GameProcessMonitor quit,stop start game! ";
      return false;
    case Start::kTimedOut:
      // Whole seconds: a timeout of 10500 ms is logged as 10s.
      ZEB_LOG(loglevel::kError) << "[CFBCGameProxy::StartGameProcessMonitor] GameProcessMonitor start timeout (> "
                                << options_.monitor_ready_timeout.count() / 1000 << "s),stop start game!";
      return false;
  }
  return false;
}

// Without a stop descriptor the watch still waits for the monitor: the game's
// end is reported only once the game has ended.
void CFBCGameProxy::WatchGameExit(const StopToken& token) {
  int stop_fd = -1;
  {
    // Created anew for each watch, and under the lock because TerminateGameProcess uses it from
    // another thread.
    std::lock_guard<std::mutex> guard(stop_lock_);
    stop_monitor_ = platform::WakeDescriptor::Create();
    if (stop_monitor_) {
      stop_fd = stop_monitor_->Descriptor();
    } else {
      ZEB_LOG(loglevel::kError) << "Create exit event Error: no wake descriptor";
    }
  }
  switch (WaitMonitorEvent(token, stop_fd)) {
    case WatchEnd::kStopped:
      return;
    case WatchEnd::kMonitorGone:
      ZEB_LOG(loglevel::kWarning) << "[CFBCGameProxy::WatchGameExit] monitor link closed, watching the game itself";
      WaitGameEnd(token);
      // An end the agent asked for is not reported: TerminateGameProcess clears game_running_, and
      // a stopped watch has its token set.
      if (token.StopRequested() || !game_running_) return;
      break;
    case WatchEnd::kGamesExited:
      break;
  }
  ReportGameEnd();
}

CFBCGameProxy::WatchEnd CFBCGameProxy::WaitMonitorEvent(const StopToken& token, int stop_fd) {
  while (!token.StopRequested()) {
    // The order matters: index 0 is the stop descriptor, index 1 the monitor link. When neither is
    // ready within the pace, the loop looks at the stop request again.
    const std::optional<std::size_t> ready =
        platform::WaitForReadable({stop_fd, monitor_.LinkDescriptor()}, options_.watch_pace);
    if (!ready) continue;
    if (*ready == 0) return WatchEnd::kStopped;
    switch (monitor_.ReadEvent()) {
      case CGameProcessMonitorClient::Event::kGamesExited: return WatchEnd::kGamesExited;
      case CGameProcessMonitorClient::Event::kLinkClosed: return WatchEnd::kMonitorGone;
      // Nothing conclusive was read, so the wait goes on.
      case CGameProcessMonitorClient::Event::kNone: break;
    }
  }
  return WatchEnd::kStopped;
}

void CFBCGameProxy::WaitGameEnd(const StopToken& token) {
  while (!token.StopRequested() && game_running_) {
    {
      // The lock covers the look at the process but not the sleep after it, so GamePid is not held
      // up for a whole pace.
      std::lock_guard<std::mutex> guard(game_lock_);
      if (!game_.IsRunning()) return;
    }
    if (token.WaitFor(options_.watch_pace)) return;
  }
}

void CFBCGameProxy::ReportGameEnd() {
  if (owner_ == nullptr) return;  // the facade is gone
  std::optional<platform::ChildExit> status;
  int pid = 0;
  {
    std::lock_guard<std::mutex> guard(game_lock_);
    status = game_.WaitExit(kExitStatusWait);
    pid = game_.Pid();
  }
  // Stays in place when no exit status could be collected in time; exited is then false and the
  // end is reported as a crash.
  std::int32_t exit_code = kStillActive;
  bool exited = false;
  if (status) {
    exited = status->kind == platform::ChildExitKind::kExited;
    // A signal is given as 128 plus its number, as shells do: signal 9 becomes 137.
    exit_code = exited ? status->code : 128 + status->code;
  }
  ZEB_LOG(loglevel::kWarning) << "[StopGame] Game Process ID = " << pid << " not exist! exit code = " << exit_code
                              << (status && !exited ? " (ended by a signal)" : "");
  {
    std::lock_guard<std::mutex> guard(game_lock_);
    // Stored before the callback runs, so a handler of the report can already read it through
    // EndedGameExitCode. The lock is released first, because that call takes it again.
    ended_exit_code_ = exit_code;
  }
  std::int32_t normal = 0;
  GetNormalExitCode(&normal);
  // An exit status carries only the low 8 bits, so the configured code is cut to match: -1 is
  // compared as 255. Requiring a real exit keeps a game killed by signal 9 from matching a
  // configured 137.
  const bool normal_end = exited && exit_code == (normal & 0xFF);
  Q9::PROTOCOLS::Event_ZEB2IDX report;
  report.set_msg(normal_end ? "Normal exit of the game" : "Game process crashes");
  report.set_error_code(normal_end ? kNormalExitErrorCode : kCrashErrorCode);
  report.set_container_id(GetProxyCfg().container_id);
  report.set_quit_reason(normal_end ? Q9::PROTOCOLS::GAME_INNER_QUITE : Q9::PROTOCOLS::GAME_CRASH);
  if (GetCallbacks().game_state_event) GetCallbacks().game_state_event(report);
}

// Looks once before the first sleep. Without a monitor pid it logs and keeps looking; once the
// monitor has ended the watch finishes. The outcome is logged and goes to no callback.
void CFBCGameProxy::CheckMonitorCrash(const StopToken& token) {
  do {
    if (monitor_.Pid() == 0) {
      ZEB_LOG(loglevel::kWarning) << "[CFBCGameProxy::CheckFBCMonitorCrash] has no processId";
    } else if (monitor_.Ended()) {
      if (monitor_.Held()) ZEB_LOG(loglevel::kInfo) << "[CFBCGameProxy::CheckFBCMonitorCrash] FBCMonitor.exe be Crashed";
      return;
    }
  } while (!token.WaitFor(options_.crash_watch_pace));
}

void CFBCGameProxy::OnGameExit(std::uint32_t exit_code) {
  ZEB_LOG(loglevel::kInfo) << "CFBCGameProxy OnGameExit:" << exit_code;
  if (GetProxyCfg().set_output_paused) GetProxyCfg().set_output_paused(true);
  if (owner_ != nullptr) owner_->OnGameExit(exit_code);
}

bool CFBCGameProxy::HandleGameExit() {
  ZEB_LOG(loglevel::kInfo) << "CFBCGameProxy HandleGameExit";
  ResetKeyState();
  CGameKeyboard::Instance().Stop();
  window_follower_.Stop();
  // The cursor reporter is shared by the whole process, so a proxy that has been released from its
  // owner leaves it alone.
  if (owner_ != nullptr) CGameCursor::Instance().Stop();
  return true;
}

bool CFBCGameProxy::TerminateGameProcess() {
  // Cleared before the watch is woken, so that a watch polling the game after the monitor's loss
  // ends without a report.
  game_running_ = false;
  {
    std::lock_guard<std::mutex> guard(stop_lock_);
    // Without a stop descriptor, as before the first exit watch has started, the call gives up
    // here and the monitor is not told to terminate.
    if (!stop_monitor_ || !stop_monitor_->Set()) {
      ZEB_LOG(loglevel::kError) << "SetEvent failed " << (stop_monitor_ ? "write" : "no stop descriptor");
      return false;
    }
  }
  ZEB_LOG(loglevel::kInfo) << "Stop monitor thread.";
  return monitor_.Terminate();
}

// The outcome of the termination is only logged by the call below; the caller gets true either
// way.
bool CFBCGameProxy::StopGame() {
  TerminateGameProcess();
  return true;
}

bool CFBCGameProxy::QuitGame() {
  ZEB_LOG(loglevel::kInfo) << "CFBCGameProxy::QuitGame";
  // The watches have told the game's end by now: they and the delayed key
  // release are joined before the agent ends (one asked from its own thread
  // only ends by itself).
  exit_watch_.Stop();
  crash_watch_.Stop();
  key_clear_.Stop();
  // The game's exit is not handled once the watch is stopped: the keyboard
  // thread ends here, and the display gets its key repeat back.
  CGameKeyboard::Instance().Stop();
  window_follower_.Stop();
  gamepad_.Release();
  AudioInputMap::Instance().Clear();
  // Released after both watches are joined, since they read from monitor_.
  monitor_.ReleaseBlock();
  EndGameProcesses();
  return true;
}

// A game (or a helper of it) that ignores the agent's end would stay behind
// on the host, one per session: they are asked to end, then killed.
void CFBCGameProxy::EndGameProcesses() {
  platform::ProcessesToEnd targets;
  {
    std::lock_guard<std::mutex> guard(game_lock_);
    // The handle is looked at under the lock, which is then let go: the waiting in EndProcesses
    // below must not block GamePid.
    if (!game_.Valid()) return;  // no game was started
    targets.process_group = game_.Pid();
  }
  // The running process's name is lowered before the comparison but the list is used as it stands,
  // so an entry has to be in lower case to match.
  const std::vector<std::string>& names = CGameXmlConfig::Instance().kill_proc_list;
  const std::string mark = std::string(kGameMarkVariable) + "=" + GameMark();
  for (const platform::ProcessEntry& process : platform::SnapshotProcesses()) {
    // Members of the game's own group are covered by process_group already; the list is for
    // helpers that moved to another group.
    if (process.Ended() || process.process_group == targets.process_group) continue;
    std::string name = process.name;
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    if (std::find(names.begin(), names.end(), name) == names.end()) continue;
    // The name alone is not enough: a process of the same name started by another agent carries
    // that agent's pid in its mark and is left running.
    if (platform::ProcessEnvironmentHas(process.pid, mark)) targets.pids.push_back(process.pid);
  }
  const platform::ProcessesEnded ended = platform::EndProcesses(targets, options_.end_wait);
  if (ended.asked == 0) return;
  ZEB_LOG(loglevel::kInfo) << "[CFBCGameProxy::QuitGame] " << ended.asked << " processes of the game asked to end";
  if (ended.killed > 0) {
    ZEB_LOG(loglevel::kWarning) << "[CFBCGameProxy::QuitGame] " << ended.killed
                                << " processes of the game still ran after " << options_.end_wait.count()
                                << " ms and were killed";
  }
  std::lock_guard<std::mutex> guard(game_lock_);
  game_.WaitExit(kExitStatusWait);  // collected, so that it leaves no zombie behind
}

// Empty until ReportGameEnd has run. It holds kStillActive if the end was reported without a
// collected status.
std::optional<std::int32_t> CFBCGameProxy::EndedGameExitCode() const {
  std::lock_guard<std::mutex> guard(game_lock_);
  return ended_exit_code_;
}

void CFBCGameProxy::AdjustResolution(const NUX::PROTOCOLS::GameResolution& resolution) {
  window_capture_.AdjustResolution(resolution);
}

// The agent is quitting: the window tracking, which would enlarge the
// display again while the game's processes are asked to end, stops first.
void CFBCGameProxy::RestoreResolution() {
  window_capture_.StopTracking();
  Display().RestoreResolution();
}

// Gives 0 before a game has been spawned. It takes game_lock_, so it must not be called by code
// that already holds it.
int CFBCGameProxy::GamePid() const {
  std::lock_guard<std::mutex> guard(game_lock_);
  return game_.Valid() ? game_.Pid() : 0;
}

}  // namespace Zephorama::GAMESERVER
