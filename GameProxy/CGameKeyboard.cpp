#include "GameProxy/CGameKeyboard.h"

namespace Zephorama::GAMESERVER {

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
  {
    std::lock_guard<std::mutex> guard(lock_);
    stop_ = false;
  }
  thread_ = std::thread([this] { Run(); });
  return true;
}

bool CGameKeyboard::Stop() {
  if (!running_.exchange(false)) return false;
  {
    std::lock_guard<std::mutex> guard(lock_);
    stop_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
  return true;
}

void CGameKeyboard::Run() {
  std::function<void()> callback;
  {
    std::lock_guard<std::mutex> guard(lock_);
    callback = callback_;
  }
  if (callback) callback();
  std::unique_lock<std::mutex> guard(lock_);
  wake_.wait(guard, [this] { return stop_; });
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
