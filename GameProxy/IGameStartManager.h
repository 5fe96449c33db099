#pragma once
// What the core asks of the game start manager: its settings, stopping its
// start threads and quitting the running game (display restored, game
// ended). Ending the agent's process after the quit is the core's step.
#include <cstdint>
#include <string>
#include <vector>

#include "GameProxy/GameStartInfo.h"
#include "GameProxy/IGameProxyHost.h"

namespace Zephorama::GAMESERVER {

struct GameStartManagerSettings {
  std::uint32_t wait_game_load_max_time = 0;
  std::uint32_t wait_game_load_min_time = 0;
  std::int32_t capture_mode = 0;
  std::int64_t container_id = 0;
  std::string elementary_stream_path;
  std::vector<std::string> game_roots;  // folders a game executable must lie in
};

// Everything one game start needs, in the order the start manager keeps it.
struct GameStartRequest {
  std::string pass_through;        // handed unchanged to the proxy
  std::string process_notice_cfg;  // empty: no process start reporting
  IGameProxyHost* host = nullptr;  // the core's IO handler, not owned
  GameStartInfo info;
  std::int64_t container_id = 0;
  std::int64_t start_cid = 0;  // the start order's player
  bool multi_encoder = false;
  // The configured capture path (1 desktop duplication, 2 desktop capture,
  // 3 game window).
  std::int32_t grab_mode = 0;
  std::int32_t sync_mode = 0;
  bool client_cursor = false;
  std::uint32_t launch_width = 0;
  std::uint32_t launch_height = 0;
};

class IGameStartManager {
 public:
  virtual ~IGameStartManager() = default;

  // Always accepted.
  virtual bool SetSettings(const GameStartManagerSettings& settings) = 0;
  virtual void StopStartThreads() = 0;
  virtual void QuitGame() = 0;

  // Starts the game on a start thread and waits for its result; true when
  // the game started.
  virtual bool StartGame(GameStartRequest request) = 0;
  // The capture mode of the last StartGame.
  virtual std::int32_t GetCaptureMode() const = 0;
  virtual void AdjustResolution(std::uint32_t width, std::uint32_t height) = 0;
  virtual void SetPaasConfig(const std::string& config) = 0;
  virtual bool NotifyFirstStreaming() = 0;
};

}  // namespace Zephorama::GAMESERVER
