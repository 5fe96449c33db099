/*
 * Runs one worker thread that polls for the game's window and, on each pass that finds it,
 * publishes its id, centres it if asked and gives it the focus when needed. Every pass asks the
 * pid callback afresh, so a pid that appears later is picked up without a restart. The window
 * system is opened, used and released on that thread; other threads see just the id, through
 * Window() and its lock.
 */
#include "GameProxy/GameWindowFollower.h"

#include <algorithm>
#include <optional>
#include <vector>

#include "common/LogLevel.h"
#include "common/LogMessage.h"
#include "platform/process_snapshot.h"

namespace Zephorama::GAMESERVER {

namespace {

std::vector<int> ProcessGroupMembers(int group) {
  std::vector<int> members;
  for (const platform::ProcessEntry& process : platform::SnapshotProcesses()) {
    // An entry that has already ended is left out, so the window search spends no query on it.
    if (process.process_group == group && !process.Ended()) members.push_back(process.pid);
  }
  return members;
}

}  // namespace

GameWindowFollower::GameWindowFollower(Options options, std::function<int()> game_pid)
    : options_(std::move(options)), game_pid_(std::move(game_pid)) {
  // Calling an empty function would throw, so the gap is filled once here and FindGameWindow can
  // call it unchecked.
  if (!options_.group_members) options_.group_members = ProcessGroupMembers;
}

// The worker's lambda uses this object, so the thread has to be finished before the members are
// destroyed.
GameWindowFollower::~GameWindowFollower() { Stop(); }

void GameWindowFollower::Start(bool centre) {
  worker_.Start([this, centre](const StopToken& token) { Follow(token, centre); });
}

void GameWindowFollower::Stop() { worker_.Stop(); }

platform::WindowId GameWindowFollower::Window() const {
  std::lock_guard<std::mutex> guard(lock_);
  return window_;
}

std::optional<platform::WindowId> GameWindowFollower::FindGameWindow(platform::WindowSystem& windows) {
  const int pid = game_pid_ ? game_pid_() : 0;
  // A pid of 0 or below counts as no game, and neither windows nor group are searched.
  if (pid <= 0) return std::nullopt;
  if (const std::optional<platform::WindowId> own = windows.FindProcessWindow(pid)) return own;
  // The game is its process group's leader (it is started in a group of its own).
  for (const int member : options_.group_members(pid)) {
    if (member == pid) continue;
    if (const std::optional<platform::WindowId> found = windows.FindProcessWindow(member)) return found;
  }
  return std::nullopt;
}

void GameWindowFollower::Follow(const StopToken& token, bool centre) {
  platform::WindowSystemOpening opening = options_.open_windows ? options_.open_windows() : platform::WindowSystemOpening();
  if (!opening.failure.empty()) {
    ZEB_LOG(loglevel::kError) << "[CFBCGameProxy] the game's window cannot be followed: " << opening.failure;
  }
  const std::unique_ptr<platform::WindowSystem> windows = std::move(opening.windows);
  if (!windows) return;
  // Kept across passes that find nothing: the same window coming back is no change, and window_
  // holds its last id meanwhile.
  platform::WindowId followed = 0;
  platform::WindowPlacement last_centred;
  std::chrono::milliseconds pace = options_.find_pace;
  // With the default paces the first search comes 50 ms after the start, later ones 250 ms after a
  // hit and 50 ms after a miss.
  while (!token.WaitFor(pace)) {
    const std::optional<platform::WindowId> found = FindGameWindow(*windows);
    if (!found) {
      pace = options_.find_pace;
      continue;
    }
    pace = options_.follow_pace;
    const bool changed = *found != followed;
    if (changed) {
      followed = *found;
      std::lock_guard<std::mutex> guard(lock_);
      window_ = followed;
    }
    if (centre) {
      const std::optional<platform::WindowPlacement> moved = Centre(*windows, followed);
      // A game that keeps putting its window back is not worth a line each pass.
      if (moved && (changed || !(*moved == last_centred))) {
        ZEB_LOG(loglevel::kInfo) << "[CFBCGameProxy] the game's window " << moved->width << " * " << moved->height
                                 << " is centred on the screen at (" << moved->x << ", " << moved->y << ")";
        last_centred = *moved;
      }
    }
    const std::optional<platform::FocusPlace> place = windows->FocusPlaceOf(followed);
    // An unknown place (empty optional) also differs from kNowhere, so a window already followed
    // is focused again only when the focus is known to be nowhere.
    if (!changed && place != platform::FocusPlace::kNowhere) continue;
    const platform::WindowChange focused = windows->Focus(followed);
    // A window taken from the game's focus again is not worth a line each time.
    if (!changed) continue;
    if (focused == platform::WindowChange::kDone) {
      ZEB_LOG(loglevel::kInfo) << "[CFBCGameProxy] the game's window " << followed << " is raised and has the focus";
    } else {
      ZEB_LOG(loglevel::kWarning) << "[CFBCGameProxy] the game's window " << followed
                                  << " cannot be given the focus: " << platform::WindowChangeText(focused);
    }
  }
}

// Only a window that does not fill the screen moves; one the game sized to
// the screen (or beyond) stays where the game put it. The placement it was
// given, when it moved.
std::optional<platform::WindowPlacement> GameWindowFollower::Centre(platform::WindowSystem& windows,
                                                                    platform::WindowId window) {
  const std::optional<platform::DisplaySize> screen = windows.ScreenSize();
  const std::optional<platform::WindowPlacement> placement = windows.Placement(window);
  if (!screen || !placement) return std::nullopt;
  // Both sides must reach the screen for the window to be left alone: 1920x720 on a 1920x1080
  // screen still moves, to (0, 180).
  if (placement->width >= screen->width && placement->height >= screen->height) return std::nullopt;
  // The test keeps the unsigned difference from wrapping: 1920 and 1280 give 320, while 1920 and
  // 2000 give 0.
  const auto middle = [](std::uint32_t whole, std::uint32_t part) {
    return part >= whole ? 0 : static_cast<std::int32_t>((whole - part) / 2);
  };
  platform::WindowPlacement centred = *placement;
  centred.x = middle(screen->width, placement->width);
  centred.y = middle(screen->height, placement->height);
  // Already in place: no request goes out and the caller has nothing to log.
  if (centred == *placement) return std::nullopt;
  if (windows.MoveResize(window, centred) != platform::WindowChange::kDone) return std::nullopt;
  return centred;
}

}  // namespace Zephorama::GAMESERVER
