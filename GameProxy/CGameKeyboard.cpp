#include "GameProxy/CGameKeyboard.h"

#include "common/LogLevel.h"
#include "common/LogMessage.h"

namespace Zephorama::GAMESERVER {

namespace {

constexpr std::chrono::milliseconds kIdleWait{60000};

}  // namespace

CGameKeyboard& CGameKeyboard::Instance() {
  static CGameKeyboard keyboard;
  return keyboard;
}

CGameKeyboard::~CGameKeyboard() { Stop(); }

bool CGameKeyboard::SetCallback(std::function<void()> callback) {
  std::lock_guard<std::mutex> guard(lock_);
  callback_ = std::move(callback);
  return true;
}

bool CGameKeyboard::Start() {
  // The flag is set before the thread exists, so a Stop right after Start
  // always finds the thread to join.
  if (running_.exchange(true)) return false;
  if (thread_.Start([this](const StopToken& token) { Run(token); }) != StoppableWorker::StartResult::kStarted) {
    running_ = false;
    return false;
  }
  std::lock_guard<std::mutex> guard(lock_);
  PauseServerRepeat();
  return true;
}

bool CGameKeyboard::Stop() {
  if (!running_.exchange(false)) return false;
  thread_.Stop();
  std::lock_guard<std::mutex> guard(lock_);
  RestoreServerRepeat();
  return true;
}

// Each game's start looks at the display named now. No connection is kept
// between the start and the stop: a display that goes away meanwhile leaves
// nothing behind to fail on.
void CGameKeyboard::PauseServerRepeat() {
  const std::unique_ptr<platform::XSession> session = platform::XSession::Open();
  if (!session) return;  // no display: nothing repeats keys there
  const std::optional<bool> repeats = session->AutoRepeat();
  if (!repeats || !*repeats) return;
  if (!session->SetAutoRepeat(false)) {
    ZEB_LOG(loglevel::kWarning) << "[CGameKeyboard] the X server's key repeat cannot be switched off; a key whose "
                                   "release comes late may repeat";
    return;
  }
  repeat_paused_ = true;
  ZEB_LOG(loglevel::kInfo) << "[CGameKeyboard] the X server's key repeat is off while the game runs";
}

void CGameKeyboard::RestoreServerRepeat() {
  if (!repeat_paused_) return;
  repeat_paused_ = false;
  const std::unique_ptr<platform::XSession> session = platform::XSession::Open();
  if (session && session->SetAutoRepeat(true)) {
    ZEB_LOG(loglevel::kInfo) << "[CGameKeyboard] the X server's key repeat is on again";
  } else {
    ZEB_LOG(loglevel::kWarning) << "[CGameKeyboard] the X server's key repeat cannot be switched on again";
  }
}

// Runs the start callback, then waits for the stop.
void CGameKeyboard::Run(const StopToken& token) {
  std::function<void()> callback;
  {
    std::lock_guard<std::mutex> guard(lock_);
    callback = callback_;
  }
  if (callback) callback();
  while (!token.WaitFor(kIdleWait)) {
  }
}

bool CGameKeyboard::IsLockKey(std::int32_t virtual_key) {
  return virtual_key == kCapsLock || virtual_key == kNumLock || virtual_key == kScrollLock;
}

std::uint8_t& CGameKeyboard::TrackedState(std::int32_t virtual_key) {
  if (virtual_key == kCapsLock) return caps_;
  if (virtual_key == kNumLock) return num_;
  return scroll_;
}

bool CGameKeyboard::IsToggled(std::int32_t virtual_key) {
  if (!IsLockKey(virtual_key)) return false;
  std::lock_guard<std::mutex> guard(lock_);
  if (!x_session_tried_) {
    x_session_tried_ = true;
    x_session_ = platform::XSession::Open();
  }
  if (x_session_) {
    const platform::LockKey key = virtual_key == kCapsLock  ? platform::LockKey::kCapsLock
                                  : virtual_key == kNumLock ? platform::LockKey::kNumLock
                                                            : platform::LockKey::kScrollLock;
    if (const std::optional<bool> on = x_session_->LockKeyOn(key)) return *on;
  }
  return TrackedState(virtual_key) != 0;
}

void CGameKeyboard::NoteLockTap(std::int32_t virtual_key) {
  if (!IsLockKey(virtual_key)) return;
  std::lock_guard<std::mutex> guard(lock_);
  std::uint8_t& state = TrackedState(virtual_key);
  state = state ? 0 : 1;
}

}  // namespace Zephorama::GAMESERVER
