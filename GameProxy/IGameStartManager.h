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

class IGameStartManager {
 public:
  virtual ~IGameStartManager() = default;

  // Always accepted.
  virtual bool SetSettings(const GameStartManagerSettings& settings) = 0;
  virtual void StopStartThreads() = 0;
  virtual void QuitGame() = 0;

  // Starts the game on a start thread and waits for its result; true when
  // the game started. The host (the core's IO handler) is not owned.
  virtual bool StartGame(const std::string& pass_through, const std::string& process_notice_cfg,
                         IGameProxyHost* host, GameStartInfo info, std::int64_t container_id,
                         bool multi_encoder, std::int32_t sync_mode, bool client_cursor,
                         std::uint32_t launch_width, std::uint32_t launch_height) = 0;
  // The capture mode of the last StartGame.
  virtual std::int32_t GetCaptureMode() const = 0;
  virtual void AdjustResolution(std::uint32_t width, std::uint32_t height) = 0;
  virtual void SetPaasConfig(const std::string& config) = 0;
  virtual bool NotifyFirstStreaming() = 0;
};

}  // namespace Zephorama::GAMESERVER
