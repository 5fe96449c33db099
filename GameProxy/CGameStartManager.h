#pragma once
// Turns one start order of the core into one running game: builds a new
// proxy facade on a start thread, binds its configuration and callbacks to
// the core, starts the game through it and hands the outcome to the waiting
// caller. Passes the game's end on to the core, and ends the agent process
// when the game is quit.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "GameProxy/CGameProxy.h"
#include "GameProxy/IGameStartManager.h"
#include "GameProxy/IGameStartOwner.h"
#include "common/StoppableWorker.h"

namespace NUX::PROTOCOLS {
class RegisterGameProcess;
}  // namespace NUX::PROTOCOLS

namespace Zephorama::GAMESERVER {

class CGameStartManager : public IGameStartManager, public std::enable_shared_from_this<CGameStartManager> {
 public:
  // What tests replace: the end of the process (the default writes out the
  // logs, then ends the process) and the facade made for each start.
  struct Hooks {
    std::function<void(int exit_code)> exit_process;
    std::function<std::shared_ptr<CGameProxy>()> make_proxy;
  };

  static constexpr std::uint32_t kDefaultWaitGameLoadMaxTime = 60;
  static constexpr std::uint32_t kDefaultWaitGameLoadMinTime = 6;
  static constexpr int kExitAfterQuit = 0;

  // The callbacks bound into each proxy reach this manager through a weak
  // reference, so it must be owned by a shared pointer.
  explicit CGameStartManager(IGameStartOwner& owner, Hooks hooks = {});
  ~CGameStartManager() override;

  CGameStartManager(const CGameStartManager&) = delete;
  CGameStartManager& operator=(const CGameStartManager&) = delete;

  bool SetSettings(const GameStartManagerSettings& settings) override;
  void StopStartThreads() override;
  // Restores the display, ends the game's processes, quits the proxy and
  // ends the agent process with 0 (through the exit action).
  void QuitGame() override;
  bool StartGame(GameStartRequest request) override;
  std::int32_t GetCaptureMode() const override { return capture_mode_.load(); }
  void AdjustResolution(std::uint32_t width, std::uint32_t height) override;
  void SetPaasConfig(const std::string& config) override;
  bool NotifyFirstStreaming() override;

  // Bound into each proxy's configuration and callback table.
  void OnGameExit(std::uint32_t exit_code);
  void ReportProcess(const std::string& report);
  void OnGameStarted();
  std::int32_t GetHostClientType();
  void OnRegisterGameProcess(const NUX::PROTOCOLS::RegisterGameProcess& message);

  GameStartManagerSettings Settings() const;
  // The start order's player of the last StartGame.
  std::int64_t StartCid() const { return start_cid_.load(); }
  std::shared_ptr<IGameProxy> CurrentProxy() const;

 private:
  enum class StartOutcome : std::int32_t { kNone = 0, kStarted = 1, kFailed = -1 };

  void RunStartThread(IGameProxyHost* host, std::int32_t container_id);
  StartOutcome StartThroughNewProxy(IGameProxyHost* host, std::int32_t container_id);
  GameProxyCallbacks BuildCallbacks();
  GameProxyCfg BuildProxyCfg(IGameProxyHost* host);
  GameLaunchRecord BuildLaunchRecord() const;
  std::shared_ptr<CGameProxy> Proxy() const;
  void JoinStartThreads();

  IGameStartOwner& owner_;
  Hooks hooks_;
  std::atomic<std::int32_t> start_result_{0};
  // Written by StartGame before the start thread exists, read by that thread.
  std::string pass_through_;
  GameStartInfo start_info_;
  std::uint32_t launch_width_ = 0;
  std::uint32_t launch_height_ = 0;
  std::atomic<bool> game_started_{false};
  std::mutex start_thread_lock_;
  StoppableWorker start_thread_;  // started and stopped under start_thread_lock_
  GameStartManagerSettings settings_;
  std::atomic<std::int32_t> capture_mode_{0};
  std::string process_notice_cfg_;
  bool multi_encoder_ = false;
  std::atomic<std::int64_t> start_cid_{0};
  std::int32_t grab_mode_ = 0;
  std::int32_t sync_mode_ = 0;
  bool client_cursor_ = false;
  mutable std::mutex proxy_lock_;
  std::shared_ptr<CGameProxy> game_proxy_;  // guarded by proxy_lock_
};

}  // namespace Zephorama::GAMESERVER
