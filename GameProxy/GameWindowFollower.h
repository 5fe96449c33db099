#pragma once
// Keeps the game's top-level window where the players need it while the
// game runs: once the window is found, and again whenever the game shows
// another one, it is raised and given the keyboard focus, so that injected
// keys reach the game wherever the pointer is (without a window manager the
// X focus otherwise follows the pointer, and a window smaller than the screen
// misses every key while the pointer is outside it). The focus is taken back
// when it went to no window at all. With the whole screen captured, a window
// smaller than the screen is kept centred on it, so that the picture shows it
// whole; in window capture the capture manager places the window instead.
// The window is looked for among the game process's windows, then among
// those of the processes of its process group (a starter that runs the game
// as its child).
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "common/StoppableWorker.h"
#include "platform/media/window_system.h"

namespace Zephorama::GAMESERVER {

class GameWindowFollower {
 public:
  struct Options {
    std::function<platform::WindowSystemOpening()> open_windows = platform::OpenWindowSystem;
    // The processes of a process group; empty: those of /proc.
    std::function<std::vector<int>(int group)> group_members;
    std::chrono::milliseconds find_pace{50};
    std::chrono::milliseconds follow_pace{250};
  };

  GameWindowFollower(Options options, std::function<int()> game_pid);
  ~GameWindowFollower();

  GameWindowFollower(const GameWindowFollower&) = delete;
  GameWindowFollower& operator=(const GameWindowFollower&) = delete;

  // `centre`: keep a window smaller than the screen centred on it.
  void Start(bool centre);
  void Stop();

  // The window followed now; 0 before it is found.
  platform::WindowId Window() const;

 private:
  void Follow(const StopToken& token, bool centre);
  std::optional<platform::WindowId> FindGameWindow(platform::WindowSystem& windows);
  std::optional<platform::WindowPlacement> Centre(platform::WindowSystem& windows, platform::WindowId window);

  Options options_;
  std::function<int()> game_pid_;
  mutable std::mutex lock_;
  platform::WindowId window_ = 0;  // guarded by lock_
  StoppableWorker worker_;
};

}  // namespace Zephorama::GAMESERVER
