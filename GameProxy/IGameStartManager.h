#pragma once
// What the core asks of the game start manager: its settings, stopping its
// start threads and quitting the running game (display restored, game
// ended). Ending the agent's process after the quit is the core's step.
#include <cstdint>
#include <string>

namespace Zephorama::GAMESERVER {

struct GameStartManagerSettings {
  std::uint32_t wait_game_load_max_time = 0;
  std::uint32_t wait_game_load_min_time = 0;
  std::int32_t capture_mode = 0;
  std::int64_t container_id = 0;
  std::string elementary_stream_path;
};

class IGameStartManager {
 public:
  virtual ~IGameStartManager() = default;

  // Always accepted.
  virtual bool SetSettings(const GameStartManagerSettings& settings) = 0;
  virtual void StopStartThreads() = 0;
  virtual void QuitGame() = 0;
};

}  // namespace Zephorama::GAMESERVER
