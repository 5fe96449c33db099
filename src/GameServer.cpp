#include "src/GameServer.h"

#include <chrono>
#include <set>
#include <thread>

#include "common/BigDataRecords.h"
#include "common/ConsolePrinter.h"
#include "common/LogMessage.h"
#include "common/MD5.h"
#include "protocol/ProtoPacker.h"

namespace Zephorama::GAMESERVER {

namespace {

constexpr int kWhite = 0;
constexpr int kGreen = 1;
constexpr int kYellow = 2;
constexpr int kRed = 3;
constexpr auto kLoopSleep = std::chrono::milliseconds(16);
constexpr auto kBetweenProtectedFiles = std::chrono::milliseconds(1);

void Console(const char* text, int type) { ConsolePrinter::instance().Print(text, type); }

void SetCode(std::int32_t* code, std::int32_t value) {
  if (code != nullptr) *code = value;
}

}  // namespace

GameServer::GameServer(const Clock& clock)
    : clock_(clock),
      events_([this] { return DelayedEventQueue::TicksSince1601(clock_.now()); }) {
  settings_.start_time = static_cast<std::uint32_t>(
      std::chrono::system_clock::to_time_t(clock_.now()));
}

GameServer::~GameServer() {
  main_loop_.Stop();
  cmd_handler_.Stop();  // its commands act on members destroyed before it
}

bool GameServer::InitializeGS(const GSInitParam* param, std::int32_t* code) {
  ZEB_LOG(2) << "InitializeGS start";
  if (param == nullptr || code == nullptr) {
    ZEB_LOG(4) << "InitializeGS invoked with NULL params...";
    Console("InitializeGS invoked with NULL params...", kRed);
    SetCode(code, kGsInvalidParams);
    return false;
  }
  std::lock_guard<std::mutex> guard(init_lock_);
  if (state_.load() != kStateNew) {
    ZEB_LOG(4) << "InitializeGS invoked in wrong time...";
    Console("InitializeGS invoked in wrong time...", kRed);
    *code = kGsWrongState;
    return false;
  }
  Console("\tInitializing GameServer helper objects...", kWhite);
  InitInnerMembers();
  Console("\tDONE!", kWhite);
  // The audio cable and the components (game start manager, IO handler,
  // indexer endpoint, channel manager, message SDK, business handler) join
  // here as their subsystems arrive.
  ProtoPacker::Instance().SetProjFlag(kProjectFlag);
  static_cast<GSInitParamBase&>(settings_) = *param;
  settings_.game_start = param->game_start;
  settings_.video = param->video;
  settings_.audios = param->audios;
  settings_.bitrate_modify_filter = param->bitrate_modify_filter;
  settings_.upstream_video = param->upstream_video;
  settings_.short_video = param->short_video;
  settings_.bandwidth_report = param->bandwidth_report;
  settings_.op_business = param->op_business;
  SetLogModuleVersion(settings_.version);
  Console("\tInitializing components...", kWhite);
  Console("\tDONE!", kWhite);
  Console("\tReading game list file...", kWhite);
  state_ = kStateInitialized;
  ZEB_LOG(2) << "InitializeGS end";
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
  std::set<std::string> names;
  for (const auto& entry : console_commands_) names.insert(entry.first);
  if (!cmd_handler_.Initialize(names, [this](const std::string& command) {
        OnConsoleCommand(command);
      })) {
    ZEB_LOG(4) << "Console cmd handler FAILED on init...";
    Console("\t\tCan not initialize Console cmd handler...", kRed);
  }
}

void GameServer::OnConsoleCommand(const std::string& command) {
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

bool GameServer::Startup(const GameStartupParam* param, std::int32_t* code) {
  ZEB_LOG(2) << "GameServer Startup";
  if (param == nullptr || code == nullptr) {
    ZEB_LOG(4) << "Startup invoked with NULL params...";
    Console("\tStartup invoked with NULL params...", kRed);
    SetCode(code, kGsInvalidParams);
    return false;
  }
  if (state_.load() == kStateNew) {
    ZEB_LOG(4) << "Startup invoked in wrong time...";
    Console("\tStartup invoked in wrong time...", kRed);
    *code = kGsWrongState;
    return false;
  }
  // The indexer link starts here once it exists.
  if (!cmd_handler_.Start()) {
    Console("\tCan not start console cmd handler...", kRed);
    ZEB_LOG(4) << "Error on start console handler...";
  }
  if (!main_loop_.Started()) {
    const Clock::TimePoint started = clock_.now();
    main_loop_.Start([this, started](const StopToken& token) { MainLoop(token, started); });
  }
  if (settings_.start_mode != 1 && !StartGame(param->game, code)) return false;
  state_ = kStateStarted;
  GameServerEvent reload;
  reload.id = kEventReloadGameList;
  reload.delay_ms = settings_.reload_game_list_file_interval;
  reload.param1 = reinterpret_cast<std::intptr_t>(this);
  PostEvent(reload);
  if (!settings_.protect_files.empty()) {
    GameServerEvent check;
    check.id = kEventCheckProtectFiles;
    check.delay_ms = kProtectCheckIntervalMs;
    check.param1 = reinterpret_cast<std::intptr_t>(this);
    PostEvent(check);
  }
  ZEB_LOG(2) << "zeb startup OK...";
  return true;
}

bool GameServer::StartGame(std::int32_t game_id, std::int32_t* code) {
  // The start-game procedure arrives with the game subsystem; until then a
  // start in game mode fails the way a failed start does.
  ZEB_LOG(4) << "[StartGame] games cannot be started yet, game:" << game_id;
  *code = kGsStartError;
  return false;
}

void GameServer::MainLoop(const StopToken& token, Clock::TimePoint started) {
  const auto interval = std::chrono::milliseconds(settings_.control_event_handle_interval);
  // Passes are timed from their start, so no clock reading is ever missed.
  Clock::TimePoint last_run = started;
  while (!token.StopRequested()) {
    const std::int32_t state = state_.load();
    if (quit_ && state != kStateStopped && state != kStateStopping) break;
    const Clock::TimePoint now = clock_.now();
    // A wall clock set back counts as due, so the loop never stalls.
    if (now - last_run > interval || now < last_run) {
      RunDueEvents();
      last_run = now;
    }
    token.WaitFor(kLoopSleep);
  }
  if (token.StopRequested()) return;
  Console("GameServer is about to STOP!", kYellow);
  ZEB_LOG(2) << "GameServer is about to STOP";
  Stop();
}

void GameServer::RunDueEvents() {
  for (;;) {
    GameServerEvent event;
    int popped = 0;
    {
      std::lock_guard<DelayedEventQueue> guard(events_);
      popped = events_.PopDue(event);
    }
    if (popped == 0) return;
    DispatchEvent(event);
  }
}

void GameServer::PostEvent(const GameServerEvent& event) {
  if (quit_) return;
  std::lock_guard<DelayedEventQueue> guard(events_);
  events_.Push(event);
}

bool GameServer::CancelEvent(std::int32_t id) {
  if (quit_) return false;
  std::lock_guard<DelayedEventQueue> guard(events_);
  events_.RemoveById(id);
  return true;
}

void GameServer::DispatchEvent(const GameServerEvent& event) {
  if (event.callback) {
    event.callback(event.id, event.param1, event.param2);
    return;
  }
  if (quit_) return;
  switch (event.id) {
    case kEventQuit:
      // Quitting the game comes with the game start manager; without one
      // the main loop takes its stop path.
      quit_ = true;
      break;
    case kEventCheckProtectFiles:
      OnProtectFilesEvent();
      break;
    default:
      break;
  }
}

void GameServer::OnProtectFilesEvent() {
  if (CheckProtectedFiles()) {
    GameServerEvent again;
    again.id = kEventCheckProtectFiles;
    again.delay_ms = kProtectCheckIntervalMs;
    again.param1 = reinterpret_cast<std::intptr_t>(this);
    PostEvent(again);
    return;
  }
  // Telling the players that they are removed comes with the player sessions.
  ForceQuit(kProtectMismatchQuitDelayMs);
}

bool GameServer::CheckProtectedFiles() {
  for (const auto& [path, expected] : settings_.protect_files) {
    MD5 digest;
    const std::string actual = digest.DigestFile(path.c_str());
    if (actual.empty() || actual != expected) return false;  // unreadable never matches
    std::this_thread::sleep_for(kBetweenProtectedFiles);
  }
  return true;
}

void GameServer::ForceQuit(std::uint32_t delay_ms) {
  ZEB_LOG(2) << "Force quit, GS will Quit after " << delay_ms;
  state_ = kStateQuitting;
  GameServerEvent quit;
  quit.id = kEventQuit;
  quit.delay_ms = delay_ms;
  PostEvent(quit);
}

void GameServer::Stop() {
  ZEB_LOG(2) << "GS Stopping...";
  const std::int32_t state = state_.load();
  if (state == kStateNew || state == kStateStopped) return;
  state_ = kStateStopping;
  cmd_handler_.Stop();
  state_ = kStateStopped;
  ZEB_LOG(2) << "GS Stop OK...";
}

}  // namespace Zephorama::GAMESERVER
