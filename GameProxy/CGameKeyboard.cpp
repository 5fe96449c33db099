/*
 * Runs one worker thread for each game and, around its life, switches the X server's key repeat
 * off and on again and puts the lock keys back. Start claims running_, starts the worker and only
 * then changes the server; Stop joins the worker first and then undoes the changes. KeepRecordsIn
 * stands outside this cycle and belongs before the first Start, as it names the folder for the
 * records and clears up what an earlier agent left. Lock key questions go to the display first and
 * fall back on the taps counted here.
 */
#include "GameProxy/CGameKeyboard.h"

#include "common/LogLevel.h"
#include "common/LogMessage.h"
#include "platform/input/server_key_repeat.h"
#include "platform/input/server_lock_keys.h"

namespace Zephorama::GAMESERVER {

namespace {

// Not a limit on the thread's life: Run starts another wait whenever this one runs out.
constexpr std::chrono::milliseconds kIdleWait{60000};

}  // namespace

// Built at the first call, which C++ makes thread-safe for a local static, and destroyed at
// process exit, where the destructor stops a thread that still runs.
CGameKeyboard& CGameKeyboard::Instance() {
  static CGameKeyboard keyboard;
  return keyboard;
}

CGameKeyboard::~CGameKeyboard() { Stop(); }

// Takes effect at the next Start if the thread has already copied its callback; a run under way
// keeps the one it took.
bool CGameKeyboard::SetCallback(std::function<void()> callback) {
  std::lock_guard<std::mutex> guard(lock_);
  callback_ = std::move(callback);
  return true;
}

bool CGameKeyboard::Start() {
  // The flag is set before the thread exists, so a Stop right after Start
  // always finds the thread to join.
  if (running_.exchange(true)) return false;
  // When no thread can be had, the flag goes back so that a later Start can try again. Nothing on
  // the X server has been changed by then.
  if (thread_.Start([this](const StopToken& token) { Run(token); }) != StoppableWorker::StartResult::kStarted) {
    running_ = false;
    return false;
  }
  // Run takes the same lock to copy its callback, so the callback may run before or after the key
  // repeat is switched off; it must not count on either.
  std::lock_guard<std::mutex> guard(lock_);
  PauseServerRepeat();
  NoteLockKeys();
  return true;
}

bool CGameKeyboard::Stop() {
  // The exchange lets just one of several concurrent calls through, so the settings are restored
  // once for each Start.
  if (!running_.exchange(false)) return false;
  // Joined before lock_ is taken: Run needs that lock to copy the callback, and joining with it
  // held could wait for ever.
  thread_.Stop();
  std::lock_guard<std::mutex> guard(lock_);
  RestoreServerRepeat();
  RestoreLockKeys();
  return true;
}

// Each game's start looks at the display named now.
void CGameKeyboard::PauseServerRepeat() {
  const platform::ServerKeyRepeat::PauseOutcome paused = platform::ServerKeyRepeat::Instance().PauseRepeat();
  if (paused.result == platform::ServerKeyRepeat::Pause::kRefused) {
    ZEB_LOG(loglevel::kWarning) << "[CGameKeyboard] the X server's key repeat cannot be switched off; a key whose "
                                   "release comes late may repeat";
    return;
  }
  if (paused.result != platform::ServerKeyRepeat::Pause::kPaused) return;  // nothing repeats keys there
  ZEB_LOG(loglevel::kInfo) << "[CGameKeyboard] the X server's key repeat is off while the game runs";
  // The repeat is off all the same; without a record only the recovery by a later agent is lost.
  if (!paused.record_failure.empty()) {
    ZEB_LOG(loglevel::kWarning) << "[CGameKeyboard] no record of the switched-off key repeat can be kept ("
                                << paused.record_failure << "): an agent killed now leaves it off";
  }
}

void CGameKeyboard::RestoreServerRepeat() {
  switch (platform::ServerKeyRepeat::Instance().RestoreRepeat()) {
    case platform::ServerKeyRepeat::Restore::kRestored:
      ZEB_LOG(loglevel::kInfo) << "[CGameKeyboard] the X server's key repeat is on again";
      break;
    case platform::ServerKeyRepeat::Restore::kRefused:
      ZEB_LOG(loglevel::kWarning) << "[CGameKeyboard] the X server's key repeat cannot be switched on again";
      break;
    case platform::ServerKeyRepeat::Restore::kServerGone:
      ZEB_LOG(loglevel::kWarning) << "[CGameKeyboard] the X server whose key repeat was off went away";
      break;
    // Silent, because it is the ordinary outcome when Start found no repeat to switch off.
    case platform::ServerKeyRepeat::Restore::kNotPaused:
      break;
  }
}

// Leaves the keys alone and only notes their state, which RestoreLockKeys goes back to at Stop.
void CGameKeyboard::NoteLockKeys() {
  const platform::ServerLockKeys::NoteOutcome noted = platform::ServerLockKeys::Instance().NoteFoundState();
  if (noted.result == platform::ServerLockKeys::Note::kUnreadable) {
    ZEB_LOG(loglevel::kWarning) << "[CGameKeyboard] the lock keys' state cannot be read; a lock key the player "
                                   "toggles stays toggled after the game";
    return;
  }
  if (!noted.record_failure.empty()) {
    ZEB_LOG(loglevel::kWarning) << "[CGameKeyboard] no record of the lock keys as the game found them can be kept ("
                                << noted.record_failure << "): an agent killed now leaves them as the player "
                                   "toggles them";
  }
}

void CGameKeyboard::RestoreLockKeys() {
  switch (platform::ServerLockKeys::Instance().RestoreFoundState()) {
    case platform::ServerLockKeys::Restore::kRestored:
      ZEB_LOG(loglevel::kInfo) << "[CGameKeyboard] the lock keys are as the game found them again";
      break;
    case platform::ServerLockKeys::Restore::kRefused:
      ZEB_LOG(loglevel::kWarning) << "[CGameKeyboard] the lock keys cannot be put back as the game found them";
      break;
    case platform::ServerLockKeys::Restore::kNotNoted:
    case platform::ServerLockKeys::Restore::kAsFound:
    // Needs no message of its own: Stop calls RestoreServerRepeat first, which already warns of a
    // vanished server if its repeat was off.
    case platform::ServerLockKeys::Restore::kServerGone:
      break;
  }
}

// Works on the platform singletons only, so it needs neither the keyboard object nor lock_.
void CGameKeyboard::KeepRecordsIn(const std::string& folder) {
  RestoreLeftOffRepeat(folder);
  RestoreLeftLockKeys(folder);
}

void CGameKeyboard::RestoreLeftOffRepeat(const std::string& folder) {
  platform::ServerKeyRepeat& repeat = platform::ServerKeyRepeat::Instance();
  // The folder comes first, since both the record's path and the search for a leftover record
  // depend on it.
  repeat.KeepRecordsIn(folder);
  const std::string record = repeat.RecordPath().string();
  switch (repeat.RestoreLeftOffRepeat()) {
    case platform::ServerKeyRepeat::LeftOff::kRestored:
      ZEB_LOG(loglevel::kWarning) << "[CGameKeyboard] an earlier agent was ended while the X server's key repeat "
                                     "was off (" << record << "): it is on again";
      break;
    // Not a leftover: the agent that switched the repeat off is still alive and its game still
    // needs it off.
    case platform::ServerKeyRepeat::LeftOff::kOwnerRuns:
      ZEB_LOG(loglevel::kWarning) << "[CGameKeyboard] another agent that runs has the X server's key repeat off ("
                                  << record << ")";
      break;
    case platform::ServerKeyRepeat::LeftOff::kUnreadableRecord:
      ZEB_LOG(loglevel::kError) << "[CGameKeyboard] the record of a switched-off key repeat cannot be read: " << record;
      break;
    // With no display to reach or a server that refuses, the result is the same for the user, so
    // both share one message.
    case platform::ServerKeyRepeat::LeftOff::kNoDisplay:
    case platform::ServerKeyRepeat::LeftOff::kRefused:
      ZEB_LOG(loglevel::kError) << "[CGameKeyboard] an earlier agent left the X server's key repeat off (" << record
                                << ") and it cannot be switched on again";
      break;
    case platform::ServerKeyRepeat::LeftOff::kNoRecord:
      break;
  }
}

// Follows the same order as RestoreLeftOffRepeat: folder, path for the messages, then the restore.
void CGameKeyboard::RestoreLeftLockKeys(const std::string& folder) {
  platform::ServerLockKeys& keys = platform::ServerLockKeys::Instance();
  keys.KeepRecordsIn(folder);
  const std::string record = keys.RecordPath().string();
  switch (keys.RestoreLeftFoundState()) {
    case platform::ServerLockKeys::Left::kRestored:
      ZEB_LOG(loglevel::kWarning) << "[CGameKeyboard] an earlier agent was ended while its game ran (" << record
                                  << "): the lock keys are as it found them again";
      break;
    case platform::ServerLockKeys::Left::kOwnerRuns:
      ZEB_LOG(loglevel::kWarning) << "[CGameKeyboard] another agent that runs has a game on the display, whose lock "
                                     "keys it puts back at its end (" << record << ")";
      break;
    case platform::ServerLockKeys::Left::kUnreadableRecord:
      ZEB_LOG(loglevel::kError) << "[CGameKeyboard] the record of the lock keys as a game found them cannot be read: "
                                << record;
      break;
    case platform::ServerLockKeys::Left::kNoDisplay:
    case platform::ServerLockKeys::Left::kRefused:
      ZEB_LOG(loglevel::kError) << "[CGameKeyboard] an earlier agent left the lock keys as its player toggled them ("
                                << record << ") and they cannot be put back";
      break;
    case platform::ServerLockKeys::Left::kNoRecord:
      break;
  }
}

// Runs the start callback, then waits for the stop.
void CGameKeyboard::Run(const StopToken& token) {
  std::function<void()> callback;
  {
    // Copied under the lock but called outside it, so the callback may itself use SetCallback,
    // IsToggled or NoteLockTap; std::mutex is not recursive and would deadlock.
    std::lock_guard<std::mutex> guard(lock_);
    callback = callback_;
  }
  if (callback) callback();
  // WaitFor gives false when the time runs out and true on a stop, so the empty body just waits
  // again.
  while (!token.WaitFor(kIdleWait)) {
  }
}

// Guards IsToggled and NoteLockTap, because TrackedState does not reject other keys.
bool CGameKeyboard::IsLockKey(std::int32_t virtual_key) {
  return virtual_key == kCapsLock || virtual_key == kNumLock || virtual_key == kScrollLock;
}

// The caller holds lock_ for as long as it uses the reference. 20 gives caps_ and 144 gives num_;
// anything else, not just 145, gives scroll_, so callers check IsLockKey first.
std::uint8_t& CGameKeyboard::TrackedState(std::int32_t virtual_key) {
  if (virtual_key == kCapsLock) return caps_;
  if (virtual_key == kNumLock) return num_;
  return scroll_;
}

bool CGameKeyboard::IsToggled(std::int32_t virtual_key) {
  if (!IsLockKey(virtual_key)) return false;
  std::lock_guard<std::mutex> guard(lock_);
  // The session is opened at the first question, and a failure is remembered too: the display is
  // not tried again on each call.
  if (!x_session_tried_) {
    x_session_tried_ = true;
    x_session_ = platform::XSession::Open();
  }
  if (x_session_) {
    const platform::LockKey key = virtual_key == kCapsLock  ? platform::LockKey::kCapsLock
                                  : virtual_key == kNumLock ? platform::LockKey::kNumLock
                                                            : platform::LockKey::kScrollLock;
    // An empty answer means the indicator could not be read, and the tracked state below is used
    // instead.
    if (const std::optional<bool> on = x_session_->LockKeyOn(key)) return *on;
  }
  return TrackedState(virtual_key) != 0;
}

// Call it once for each full tap, not for press and release: the state flips 0, 1, 0, so two calls
// for one tap would cancel out.
void CGameKeyboard::NoteLockTap(std::int32_t virtual_key) {
  if (!IsLockKey(virtual_key)) return;
  std::lock_guard<std::mutex> guard(lock_);
  std::uint8_t& state = TrackedState(virtual_key);
  state = state ? 0 : 1;
}

}  // namespace Zephorama::GAMESERVER
