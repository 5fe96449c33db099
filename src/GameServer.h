#pragma once
// The agent's orchestrator: holds the settings, the state word and the
// delayed event queue, runs the main loop that executes due events, and owns
// the console command handler. The entry point builds one instance and
// drives it through InitializeGS, Startup and IsStopped.
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "common/Clock.h"
#include "common/DelayedEventQueue.h"
#include "common/StoppableWorker.h"
#include "main/CCmdHandler.h"
#include "main/GSInitParam.h"
#include "main/GameStartupParam.h"
#include "src/CVideoUI.h"
#include "src/GameServerSettings.h"

namespace Zephorama::GAMESERVER {

// An entry of the core's queue: param1 carries the server pointer or a number.
using GameServerEvent = DelayedEvent;

// Event ids handled by the dispatcher.
constexpr std::int32_t kEventReloadGameList = 1023;
constexpr std::int32_t kEventQuit = 1025;
constexpr std::int32_t kEventCheckProtectFiles = 1034;

// Result codes of the entry operations.
constexpr std::int32_t kGsInvalidParams = -2;
constexpr std::int32_t kGsCreateModulesFailed = -3;
constexpr std::int32_t kGsWrongState = 65;
constexpr std::int32_t kGsConfigReadError = 66;
constexpr std::int32_t kGsStartError = 68;

class GameServer {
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

  static constexpr std::uint32_t kProtectCheckIntervalMs = 15000;
  static constexpr std::uint32_t kProtectMismatchQuitDelayMs = 2000;

  // `clock` times the main loop and the queue's due times; it must outlive
  // the server.
  explicit GameServer(const Clock& clock = SystemClock::instance());
  // Ends the main loop (without the stop path) and the console reader.
  ~GameServer();

  GameServer(const GameServer&) = delete;
  GameServer& operator=(const GameServer&) = delete;

  // Copies the initialisation data and sets the server up (state 0 -> 1).
  // On false `code` holds -2 (no data), 65 (not in state 0) or the failing
  // step's code.
  bool InitializeGS(const GSInitParam* param, std::int32_t* code);

  // Starts the console reader and the main loop, and in game mode the game
  // (state -> 2). On false `code` holds -2, 65 (still in state 0) or the
  // start-game procedure's code.
  bool Startup(const GameStartupParam* param, std::int32_t* code);

  bool IsStopped() const { return state_.load() == kStateStopped; }
  // After IsStopped(): ends and joins the main loop (which normally ran the stop itself).
  void JoinStoppedMainLoop() {
    if (IsStopped()) main_loop_.Stop();
  }
  bool IsStopping() const { return state_.load() == kStateStopping; }
  bool IsGameStarted() const { return state_.load() == kStateGameStarted; }
  std::int32_t GetState() const { return state_.load(); }

  // The orderly stop (states 6 then 7); run by the main loop after a quit.
  void Stop();

  // Ends the session: state 5 and the quit event after `delay_ms`.
  void ForceQuit(std::uint32_t delay_ms);

  // Queues the entry; dropped once the quit flag is set.
  void PostEvent(const GameServerEvent& event);
  // Removes every queued entry with the id; false once the quit flag is set.
  bool CancelEvent(std::int32_t id);
  // Runs one entry on the main-loop thread.
  void DispatchEvent(const GameServerEvent& event);

  // True when every protected file still has its recorded digest.
  bool CheckProtectedFiles();

  // Runs the action registered for a console command.
  void OnConsoleCommand(const std::string& command);
  void ShowCommandList();

  const GameServerSettings& GetInitParam() const { return settings_; }

 private:
  void InitInnerMembers();
  bool StartGame(std::int32_t game_id, std::int32_t* code);
  void MainLoop(const StopToken& token, Clock::TimePoint started);
  void RunDueEvents();
  void OnProtectFilesEvent();

  const Clock& clock_;
  std::mutex init_lock_;
  GameServerSettings settings_;
  std::atomic<std::int32_t> state_{kStateNew};
  std::atomic<bool> quit_{false};
  DelayedEventQueue events_;  // guarded by its own lock
  std::map<std::string, std::function<void()>> console_commands_;
  CCmdHandler cmd_handler_;
  CVideoUI video_ui_;
  // Stopped on destruction (which skips the stop path) or joined after the
  // loop has run the stop itself.
  StoppableWorker main_loop_;
};

}  // namespace Zephorama::GAMESERVER
