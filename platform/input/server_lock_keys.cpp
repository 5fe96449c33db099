#include "platform/input/server_lock_keys.h"

#include <X11/extensions/XKB.h>

#include <cstdlib>
#include <cstring>

#include "platform/host_restore.h"
#include "platform/x11/x11_raw_request.h"

namespace Zephorama::platform {

namespace {

// XKB's LatchLockState for the core keyboard, locking `state.locked` and
// unlocking the rest of `state.keys`, in the byte order of the connection
// (Xlib's, the machine's own): opcode, minor opcode, length in 4-byte units,
// device, the locks' mask and values, then the group and latch fields, which
// it leaves alone.
void BuildLockRequest(std::uint8_t xkb_opcode, LockKeyModifiers state, unsigned char* request, std::size_t size) {
  const std::uint16_t length = static_cast<std::uint16_t>(size / 4);
  const std::uint16_t device = XkbUseCoreKbd;
  std::memset(request, 0, size);
  request[0] = xkb_opcode;
  request[1] = X_kbLatchLockState;
  std::memcpy(request + 2, &length, sizeof length);
  std::memcpy(request + 4, &device, sizeof device);
  request[6] = state.keys;
  request[7] = state.locked & state.keys;
}

HostRestoreNote RestoreForExit() {
  switch (ServerLockKeys::Instance().RestoreFoundState()) {
    case ServerLockKeys::Restore::kRestored: return {"the lock keys are as the game found them again", false};
    case ServerLockKeys::Restore::kRefused: return {"the lock keys cannot be put back as the game found them", true};
    case ServerLockKeys::Restore::kNotNoted:
    case ServerLockKeys::Restore::kAsFound:
    case ServerLockKeys::Restore::kServerGone: break;
  }
  return {};
}

// The crash road reaches the object without the static's guard.
std::atomic<ServerLockKeys*> g_process_lock_keys{nullptr};

void RestoreForCrash() {
  if (ServerLockKeys* keys = g_process_lock_keys.load()) static_cast<void>(keys->RestoreFoundStateAtCrash());
}

}  // namespace

ServerLockKeys& ServerLockKeys::Instance() {
  // Never destroyed: exits and crashes use it to the last moment.
  static ServerLockKeys* keys = [] {
    auto* made = new ServerLockKeys();
    g_process_lock_keys.store(made);
    AddHostRestore(&RestoreForExit, &RestoreForCrash);
    return made;
  }();
  return *keys;
}

ServerLockKeys::ServerLockKeys(std::string display_name) : display_name_(std::move(display_name)) {}

ServerLockKeys::~ServerLockKeys() { RestoreFoundState(); }

std::string ServerLockKeys::DisplayName() const {
  if (!display_name_.empty()) return display_name_;
  const char* name = std::getenv("DISPLAY");
  return name != nullptr ? name : "";
}

ServerLockKeys::Note ServerLockKeys::NoteFoundState() {
  std::lock_guard<std::mutex> guard(lock_);
  if (session_) return Note::kNoted;
  const std::string display = DisplayName();
  if (display.empty()) return Note::kNoDisplay;
  std::unique_ptr<XSession> session = XSession::Open(display);
  if (!session) return Note::kNoDisplay;
  const std::optional<LockKeyModifiers> found = session->LockKeyState();
  const std::optional<std::uint8_t> xkb_opcode = session->XkbOpcode();
  if (!found || !xkb_opcode) return Note::kUnreadable;
  found_ = *found;
  BuildLockRequest(*xkb_opcode, found_, crash_request_, sizeof crash_request_);
  session_ = std::move(session);
  crash_connection_.store(session_->Socket());
  return Note::kNoted;
}

ServerLockKeys::Restore ServerLockKeys::RestoreFoundState() {
  std::lock_guard<std::mutex> guard(lock_);
  if (!session_) return Restore::kNotNoted;
  if (crash_connection_.exchange(-1) < 0) {
    // The crash road asked for it already, past Xlib: the connection is out
    // of step with Xlib now and is left alone until the process ends.
    XSession::LeaveOpen(std::move(session_));
    return Restore::kRestored;
  }
  if (session_->ServerGone()) {
    // A new server starts with its lock keys off. Closing a connection asks
    // its server: one that went away is left open.
    XSession::LeaveOpen(std::move(session_));
    return Restore::kServerGone;
  }
  const std::optional<LockKeyModifiers> now = session_->LockKeyState();
  if (now && now->keys == found_.keys && now->locked == found_.locked) {
    session_.reset();
    return Restore::kAsFound;
  }
  const bool restored = session_->SetLockKeyState(found_);
  session_.reset();
  return restored ? Restore::kRestored : Restore::kRefused;
}

ServerLockKeys::CrashRestore ServerLockKeys::RestoreFoundStateAtCrash(std::chrono::milliseconds answer_bound) {
  const int connection = crash_connection_.exchange(-1);
  if (connection < 0) return CrashRestore::kNotNoted;
  // Xlib is not used here: its calls may lock, allocate, or end the process
  // when the server is gone. Nothing else is sent on this connection, and
  // its requests so far have all been answered.
  switch (RequestConfirmed(connection, crash_request_, sizeof crash_request_, answer_bound)) {
    case RawRequestOutcome::kApplied: return CrashRestore::kRestored;
    case RawRequestOutcome::kConnectionLost: return CrashRestore::kServerGone;
    case RawRequestOutcome::kRefused:
    case RawRequestOutcome::kUnanswered: break;
  }
  return CrashRestore::kUnconfirmed;
}

}  // namespace Zephorama::platform
