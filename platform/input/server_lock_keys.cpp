#include "platform/input/server_lock_keys.h"

#include <X11/extensions/XKB.h>

#include <charconv>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "platform/host_restore.h"
#include "platform/x11/x11_raw_request.h"

namespace Zephorama::platform {

namespace {

constexpr char kRecordPrefix[] = "x-lock-keys-";
// The record's lines of the state found: the lock keys' modifiers, and
// which of them were locked.
constexpr char kModifiersLine[] = "lock modifiers ";
constexpr char kLockedLine[] = "locked modifiers ";

std::string RecordContent(LockKeyModifiers state) {
  return kModifiersLine + std::to_string(state.keys) + "\n" + kLockedLine + std::to_string(state.locked) + "\n";
}

// The modifier mask of the line that starts with `name` in `text`.
std::optional<std::uint8_t> MaskAfter(const std::string& text, const std::string& name) {
  const std::string line_start = "\n" + name;
  const std::size_t at = text.find(line_start);
  if (at == std::string::npos) return std::nullopt;
  const char* first = text.data() + at + line_start.size();
  const char* last = text.data() + text.size();
  unsigned value = 0;
  const auto [end, error] = std::from_chars(first, last, value);
  if (error != std::errc() || end == last || *end != '\n' || value > 0xff) return std::nullopt;
  return static_cast<std::uint8_t>(value);
}

// The state a record says was found; nothing when it does not say it whole.
std::optional<LockKeyModifiers> StateInRecord(const std::string& text) {
  const std::optional<std::uint8_t> keys = MaskAfter(text, kModifiersLine);
  const std::optional<std::uint8_t> locked = MaskAfter(text, kLockedLine);
  if (!keys || !locked || (*locked & ~*keys) != 0) return std::nullopt;
  return LockKeyModifiers{*keys, *locked};
}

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

ServerLockKeys::ServerLockKeys(std::string display_name)
    : display_name_(std::move(display_name)), record_(kRecordPrefix) {}

ServerLockKeys::~ServerLockKeys() { RestoreFoundState(); }

void ServerLockKeys::KeepRecordsIn(const std::filesystem::path& folder) {
  std::lock_guard<std::mutex> guard(lock_);
  record_.KeepIn(folder);
}

std::filesystem::path ServerLockKeys::RecordPath() const {
  std::lock_guard<std::mutex> guard(lock_);
  return record_.PathFor(DisplayName());
}

std::string ServerLockKeys::DisplayName() const {
  if (!display_name_.empty()) return display_name_;
  const char* name = std::getenv("DISPLAY");
  return name != nullptr ? name : "";
}

ServerLockKeys::NoteOutcome ServerLockKeys::NoteFoundState() {
  std::lock_guard<std::mutex> guard(lock_);
  if (session_) return {Note::kNoted, {}};
  const std::string display = DisplayName();
  if (display.empty()) return {Note::kNoDisplay, {}};
  std::unique_ptr<XSession> session = XSession::Open(display);
  if (!session) return {Note::kNoDisplay, {}};
  const std::optional<LockKeyModifiers> found = session->LockKeyState();
  const std::optional<std::uint8_t> xkb_opcode = session->XkbOpcode();
  if (!found || !xkb_opcode) return {Note::kUnreadable, {}};
  found_ = *found;
  const NoteOutcome outcome{Note::kNoted, record_.Keep(display, RecordContent(found_))};
  BuildLockRequest(*xkb_opcode, found_, crash_request_, sizeof crash_request_);
  session_ = std::move(session);
  crash_connection_.store(session_->Socket());
  return outcome;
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
    record_.Drop();
    return Restore::kServerGone;
  }
  const std::optional<LockKeyModifiers> now = session_->LockKeyState();
  if (now && now->keys == found_.keys && now->locked == found_.locked) {
    session_.reset();
    record_.Drop();
    return Restore::kAsFound;
  }
  const bool restored = session_->SetLockKeyState(found_);
  session_.reset();
  if (!restored) {
    // Unlocked, the record tells the next agent to try again.
    record_.LeaveToNextAgent();
    return Restore::kRefused;
  }
  record_.Drop();
  return Restore::kRestored;
}

ServerLockKeys::CrashRestore ServerLockKeys::RestoreFoundStateAtCrash(std::chrono::milliseconds answer_bound) {
  const int connection = crash_connection_.exchange(-1);
  if (connection < 0) return CrashRestore::kNotNoted;
  // Xlib is not used here: its calls may lock, allocate, or end the process
  // when the server is gone. Nothing else is sent on this connection, and
  // its requests so far have all been answered.
  switch (RequestConfirmed(connection, crash_request_, sizeof crash_request_, answer_bound)) {
    case RawRequestOutcome::kApplied:
      record_.DropAtCrash();
      return CrashRestore::kRestored;
    case RawRequestOutcome::kConnectionLost:
      // A new server starts with its lock keys off.
      record_.DropAtCrash();
      return CrashRestore::kServerGone;
    case RawRequestOutcome::kRefused:
    case RawRequestOutcome::kUnanswered: break;
  }
  // Unlocked at the process's end, the record has the next agent try again.
  return CrashRestore::kUnconfirmed;
}

ServerLockKeys::Left ServerLockKeys::RestoreLeftFoundState() {
  std::lock_guard<std::mutex> guard(lock_);
  const std::string display = DisplayName();
  Left outcome = Left::kRestored;
  const auto put_back = [&](const std::string& text) {
    const std::optional<LockKeyModifiers> found = StateInRecord(text);
    const std::unique_ptr<XSession> session = found ? XSession::Open(display) : nullptr;
    if (!found) outcome = Left::kUnreadableRecord;
    else if (!session) outcome = Left::kNoDisplay;
    else if (!session->SetLockKeyState(*found)) outcome = Left::kRefused;
    return outcome == Left::kRestored;
  };
  switch (record_.UndoLeftChange(display, put_back)) {
    case DisplayChangeRecord::Left::kNone: return Left::kNoRecord;
    case DisplayChangeRecord::Left::kOwnerRuns: return Left::kOwnerRuns;
    case DisplayChangeRecord::Left::kUnreadable: return Left::kUnreadableRecord;
    case DisplayChangeRecord::Left::kUndone:
    case DisplayChangeRecord::Left::kNotUndone: break;
  }
  return outcome;
}

}  // namespace Zephorama::platform
