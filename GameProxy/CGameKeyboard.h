#pragma once
// The process-wide keyboard thread of the game proxy: started with each game
// and stopped at its end; when it starts it runs the proxy's start callback
// (which forgets the keys held down). It also answers whether a lock key is
// toggled on. Linux has no system-wide keyboard hook for it to install.
//
// While it runs, the X server's own key repeat is off on the game's display:
// the players' clients send their repeats themselves (the injection types
// them as repeats), and a key-up that comes late over the network must not
// let the server type the key again. The server's setting is put back when
// it stops, and at every other end of the agent (platform::ServerKeyRepeat).
// The lock keys (Caps, Num and Scroll Lock), which a player may toggle, are
// put back then as it found them when it started (platform::ServerLockKeys).
// A record of each change, kept beside the logs while the game runs, lets
// the next agent put them back after a kill.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "common/StoppableWorker.h"
#include "platform/input/x_session.h"

namespace Zephorama::GAMESERVER {

class CGameKeyboard {
 public:
  static constexpr std::int32_t kCapsLock = 20;
  static constexpr std::int32_t kNumLock = 144;
  static constexpr std::int32_t kScrollLock = 145;

  static CGameKeyboard& Instance();
  CGameKeyboard() = default;
  ~CGameKeyboard();

  // At the agent's start: the records of a switched-off key repeat and of
  // the lock keys as a game found them are kept in `folder`; a record that
  // an agent killed before it could put them back left there has them put
  // back.
  static void KeepRecordsIn(const std::string& folder);

  bool SetCallback(std::function<void()> callback);
  // False when already running.
  bool Start();
  // False when not running; otherwise ends and joins the thread.
  bool Stop();
  bool Running() const { return running_.load(); }

  static bool IsLockKey(std::int32_t virtual_key);
  // Whether a lock key is on: the X display's indicator where there is one,
  // else what the taps made through NoteLockTap leave.
  bool IsToggled(std::int32_t virtual_key);
  void NoteLockTap(std::int32_t virtual_key);

 private:
  static void RestoreLeftOffRepeat(const std::string& folder);
  static void RestoreLeftLockKeys(const std::string& folder);
  void Run(const StopToken& token);
  std::uint8_t& TrackedState(std::int32_t virtual_key);

  std::atomic<bool> running_{false};
  std::mutex lock_;
  std::function<void()> callback_;                 // guarded by lock_
  void PauseServerRepeat();    // under lock_
  void RestoreServerRepeat();  // under lock_
  void NoteLockKeys();         // under lock_
  void RestoreLockKeys();      // under lock_

  std::unique_ptr<platform::XSession> x_session_;  // guarded by lock_
  bool x_session_tried_ = false;                   // guarded by lock_
  std::uint8_t caps_ = 0, num_ = 0, scroll_ = 0;   // guarded by lock_
  StoppableWorker thread_;
};

}  // namespace Zephorama::GAMESERVER
