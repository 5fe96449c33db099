#include "platform/input/server_key_repeat.h"

#include <X11/X.h>
#include <X11/Xproto.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "platform/host_restore.h"
#include "platform/x11/x11_raw_request.h"

namespace Zephorama::platform {

namespace {

constexpr char kRecordPrefix[] = "x-key-repeat-off-";

// ChangeKeyboardControl with the auto-repeat mode On, in the byte order of
// the connection (Xlib's, the machine's own): opcode, unused, length in
// 4-byte units, value mask, the one value.
constexpr std::size_t kRepeatOnRequestSize = 12;
using RepeatOnRequest = unsigned char[kRepeatOnRequestSize];

void BuildRepeatOnRequest(RepeatOnRequest& request) {
  const std::uint8_t opcode = X_ChangeKeyboardControl;
  const std::uint16_t length = kRepeatOnRequestSize / 4;
  const std::uint32_t mask = KBAutoRepeatMode;
  const std::uint32_t mode = AutoRepeatModeOn;
  std::memset(request, 0, kRepeatOnRequestSize);
  request[0] = opcode;
  std::memcpy(request + 2, &length, sizeof length);
  std::memcpy(request + 4, &mask, sizeof mask);
  std::memcpy(request + 8, &mode, sizeof mode);
}

HostRestoreNote RestoreForExit() {
  switch (ServerKeyRepeat::Instance().RestoreRepeat()) {
    case ServerKeyRepeat::Restore::kRestored: return {"the X server's key repeat is on again", false};
    case ServerKeyRepeat::Restore::kRefused: return {"the X server's key repeat cannot be switched on again", true};
    case ServerKeyRepeat::Restore::kNotPaused:
    case ServerKeyRepeat::Restore::kServerGone: break;
  }
  return {};
}

// The crash road reaches the object without the static's guard.
std::atomic<ServerKeyRepeat*> g_process_repeat{nullptr};

void RestoreForCrash() {
  if (ServerKeyRepeat* repeat = g_process_repeat.load()) static_cast<void>(repeat->RestoreRepeatAtCrash());
}

}  // namespace

ServerKeyRepeat& ServerKeyRepeat::Instance() {
  // Never destroyed: exits and crashes use it to the last moment.
  static ServerKeyRepeat* repeat = [] {
    auto* made = new ServerKeyRepeat();
    g_process_repeat.store(made);
    AddHostRestore(&RestoreForExit, &RestoreForCrash);
    return made;
  }();
  return *repeat;
}

ServerKeyRepeat::ServerKeyRepeat(std::string display_name)
    : display_name_(std::move(display_name)), record_(kRecordPrefix) {}

ServerKeyRepeat::~ServerKeyRepeat() {
  RestoreRepeat();
}

void ServerKeyRepeat::KeepRecordsIn(const std::filesystem::path& folder) {
  std::lock_guard<std::mutex> guard(lock_);
  record_.KeepIn(folder);
}

std::string ServerKeyRepeat::DisplayName() const {
  if (!display_name_.empty()) return display_name_;
  const char* name = std::getenv("DISPLAY");
  return name != nullptr ? name : "";
}

std::filesystem::path ServerKeyRepeat::RecordPath() const {
  std::lock_guard<std::mutex> guard(lock_);
  return record_.PathFor(DisplayName());
}

ServerKeyRepeat::PauseOutcome ServerKeyRepeat::PauseRepeat() {
  std::lock_guard<std::mutex> guard(lock_);
  if (session_) return {Pause::kPaused, {}};
  const std::string display = DisplayName();
  if (display.empty()) return {Pause::kNoDisplay, {}};
  std::unique_ptr<XSession> session = XSession::Open(display);
  if (!session) return {Pause::kNoDisplay, {}};
  const std::optional<bool> repeats = session->AutoRepeat();
  if (!repeats) return {Pause::kUnreadable, {}};
  if (!*repeats) return {Pause::kAlreadyOff, {}};
  // The record comes first: a kill right after the switch must find it.
  PauseOutcome outcome{Pause::kPaused, record_.Keep(display, {})};
  if (!session->SetAutoRepeat(false)) {
    record_.Drop();
    return {Pause::kRefused, {}};
  }
  session_ = std::move(session);
  crash_connection_.store(session_->Socket());
  return outcome;
}

ServerKeyRepeat::Restore ServerKeyRepeat::RestoreRepeat() {
  std::lock_guard<std::mutex> guard(lock_);
  if (!session_) return Restore::kNotPaused;
  if (crash_connection_.exchange(-1) < 0) {
    // The crash road asked for it already, past Xlib: the connection is out
    // of step with Xlib now and is left alone until the process ends.
    XSession::LeaveOpen(std::move(session_));
    return Restore::kRestored;
  }
  if (session_->ServerGone()) {
    // A new server starts with its repeat on: nothing is left to put back.
    // Closing a connection asks its server: one that went away is left open.
    XSession::LeaveOpen(std::move(session_));
    record_.Drop();
    return Restore::kServerGone;
  }
  const bool restored = session_->SetAutoRepeat(true);
  session_.reset();
  if (!restored) {
    // Unlocked, the record tells the next agent to try again.
    record_.LeaveToNextAgent();
    return Restore::kRefused;
  }
  record_.Drop();
  return Restore::kRestored;
}

ServerKeyRepeat::CrashRestore ServerKeyRepeat::RestoreRepeatAtCrash(std::chrono::milliseconds answer_bound) {
  const int connection = crash_connection_.exchange(-1);
  if (connection < 0) return CrashRestore::kNotPaused;
  RepeatOnRequest request;
  BuildRepeatOnRequest(request);
  // Xlib is not used here: its calls may lock, allocate, or end the process
  // when the server is gone. Nothing else is sent on this connection, and
  // its requests so far have all been answered.
  switch (RequestConfirmed(connection, request, sizeof request, answer_bound)) {
    case RawRequestOutcome::kApplied:
      record_.DropAtCrash();
      return CrashRestore::kRestored;
    case RawRequestOutcome::kConnectionLost:
      // A new server starts with its repeat on.
      record_.DropAtCrash();
      return CrashRestore::kServerGone;
    case RawRequestOutcome::kRefused:
    case RawRequestOutcome::kUnanswered:
      break;
  }
  // Unlocked at the process's end, the record has the next agent try again.
  return CrashRestore::kUnconfirmed;
}

ServerKeyRepeat::LeftOff ServerKeyRepeat::RestoreLeftOffRepeat() {
  std::lock_guard<std::mutex> guard(lock_);
  const std::string display = DisplayName();
  LeftOff outcome = LeftOff::kRestored;
  const auto switch_on = [&](const std::string&) {
    const std::unique_ptr<XSession> session = XSession::Open(display);
    if (!session) outcome = LeftOff::kNoDisplay;
    else if (!session->SetAutoRepeat(true)) outcome = LeftOff::kRefused;
    return outcome == LeftOff::kRestored;
  };
  switch (record_.UndoLeftChange(display, switch_on)) {
    case DisplayChangeRecord::Left::kNone: return LeftOff::kNoRecord;
    case DisplayChangeRecord::Left::kOwnerRuns: return LeftOff::kOwnerRuns;
    case DisplayChangeRecord::Left::kUnreadable: return LeftOff::kUnreadableRecord;
    case DisplayChangeRecord::Left::kUndone:
    case DisplayChangeRecord::Left::kNotUndone: break;
  }
  return outcome;
}

}  // namespace Zephorama::platform
