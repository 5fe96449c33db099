#include "platform/input/server_key_repeat.h"

#include <X11/X.h>
#include <X11/Xproto.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <thread>

#include "platform/host_restore.h"
#include "platform/locked_file.h"
#include "platform/x11/x11_raw_request.h"

namespace Zephorama::platform {

namespace {

constexpr char kRecordPrefix[] = "x-key-repeat-off-";
constexpr mode_t kRecordMode = 0600;
// A record another agent holds is waited for this long: it may be removing
// one that a killed agent left.
constexpr int kPlaceAttempts = 50;
constexpr std::chrono::milliseconds kPlaceRetryWait{20};
// A left record that is replaced while it is being looked at is looked at again.
constexpr int kLeftRecordAttempts = 3;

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

// A display name as part of a file name.
std::string FileNamePart(const std::string& display) {
  std::string part;
  for (const char c : display) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                       c == ':' || c == '-' || c == '_';
    part.push_back(plain ? c : '_');
  }
  return part;
}

std::string Failure(const std::filesystem::path& path) {
  return path.string() + ": " + std::system_category().message(errno);
}

// Puts the record made under `made` in place at `path`; why not, empty when
// placed. A record there that no agent holds was left by a killed one: it
// is replaced while this process holds its lock, so no other agent removes
// the new one for it.
std::string PlaceRecord(const std::filesystem::path& made, const std::filesystem::path& path) {
  LockedFileStatus last = LockedFileStatus::kMissing;
  for (int attempt = 0; attempt < kPlaceAttempts; ++attempt) {
    if (::link(made.c_str(), path.c_str()) == 0) return {};
    if (errno != EEXIST) return Failure(path);
    LockedFile left(path.string());
    last = left.status();
    if (last == LockedFileStatus::kOpen && left.StillAt(path.string())) {
      return ::rename(made.c_str(), path.c_str()) == 0 ? std::string() : Failure(path);
    }
    if (last == LockedFileStatus::kNotRegular || last == LockedFileStatus::kCannotOpen) break;
    std::this_thread::sleep_for(kPlaceRetryWait);
  }
  return path.string() + (last == LockedFileStatus::kLockedElsewhere ? " is held by another agent"
                                                                     : " is in the way and cannot be replaced");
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

ServerKeyRepeat::ServerKeyRepeat(std::string display_name) : display_name_(std::move(display_name)) {}

ServerKeyRepeat::~ServerKeyRepeat() {
  RestoreRepeat();
}

void ServerKeyRepeat::KeepRecordsIn(const std::filesystem::path& folder) {
  std::lock_guard<std::mutex> guard(lock_);
  folder_ = folder;
}

std::string ServerKeyRepeat::DisplayName() const {
  if (!display_name_.empty()) return display_name_;
  const char* name = std::getenv("DISPLAY");
  return name != nullptr ? name : "";
}

std::filesystem::path ServerKeyRepeat::RecordPath() const {
  std::lock_guard<std::mutex> guard(lock_);
  if (folder_.empty()) return {};
  return folder_ / (kRecordPrefix + FileNamePart(DisplayName()));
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
  PauseOutcome outcome{Pause::kPaused, OpenRecord(display)};
  if (!session->SetAutoRepeat(false)) {
    DropRecord();
    return {Pause::kRefused, {}};
  }
  session_ = std::move(session);
  crash_connection_.store(session_->Socket());
  return outcome;
}

// The record appears under its name only whole and locked: it is written
// and locked under a name of this process's own, then put in place, so that
// another agent starting meanwhile never finds it unlocked and takes it for
// one a killed agent left.
std::string ServerKeyRepeat::OpenRecord(const std::string& display) {
  if (folder_.empty()) return "no folder for it is set";
  const std::filesystem::path path = folder_ / (kRecordPrefix + FileNamePart(display));
  if (path.native().size() >= sizeof crash_record_path_) return "its path is too long: " + path.string();
  const std::filesystem::path made = path.native() + "." + std::to_string(::getpid()) + ".new";
  ::unlink(made.c_str());  // left by a killed process of the same id
  UniqueFd fd(::open(made.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, kRecordMode));
  if (!fd.valid()) return Failure(made);
  const std::string text = "display " + display + "\npid " + std::to_string(::getpid()) + "\n";
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0 ||
      ::pwrite(fd.get(), text.data(), text.size(), 0) != static_cast<ssize_t>(text.size())) {
    const std::string failure = Failure(made);
    ::unlink(made.c_str());
    return failure;
  }
  const std::string failure = PlaceRecord(made, path);
  ::unlink(made.c_str());  // its second name once linked; gone once renamed
  if (!failure.empty()) return failure;
  record_ = std::move(fd);
  record_path_ = path;
  std::memcpy(crash_record_path_, path.c_str(), path.native().size() + 1);
  return {};
}

void ServerKeyRepeat::DropCrashRecord() {
  if (crash_record_path_[0] != '\0') ::unlink(crash_record_path_);
}

void ServerKeyRepeat::DropRecord() {
  if (!record_.valid()) return;
  ::unlink(record_path_.c_str());
  record_.reset();
  record_path_.clear();
  crash_record_path_[0] = '\0';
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
    DropRecord();
    return Restore::kServerGone;
  }
  const bool restored = session_->SetAutoRepeat(true);
  session_.reset();
  if (!restored) {
    // Unlocked, the record tells the next agent to try again.
    record_.reset();
    return Restore::kRefused;
  }
  DropRecord();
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
      DropCrashRecord();
      return CrashRestore::kRestored;
    case RawRequestOutcome::kConnectionLost:
      // A new server starts with its repeat on.
      DropCrashRecord();
      return CrashRestore::kServerGone;
    case RawRequestOutcome::kRefused:
    case RawRequestOutcome::kUnanswered:
      break;
  }
  // Unlocked at the process's end, the record has the next agent try again.
  return CrashRestore::kUnconfirmed;
}

ServerKeyRepeat::LeftOff ServerKeyRepeat::RestoreLeftOffRepeat() {
  const std::filesystem::path path = RecordPath();
  if (path.empty()) return LeftOff::kNoRecord;
  for (int attempt = 0; attempt < kLeftRecordAttempts; ++attempt) {
    LockedFile record(path.string());
    switch (record.status()) {
      case LockedFileStatus::kOpen: break;
      case LockedFileStatus::kMissing: return LeftOff::kNoRecord;
      case LockedFileStatus::kLockedElsewhere: return LeftOff::kOwnerRuns;
      case LockedFileStatus::kNotRegular:
      case LockedFileStatus::kCannotOpen: return LeftOff::kUnreadableRecord;
    }
    // Another agent's new record may have taken the name meanwhile; while
    // this one is held, nothing else can.
    if (!record.StillAt(path.string())) continue;
    const std::unique_ptr<XSession> session = XSession::Open(DisplayName());
    if (!session) return LeftOff::kNoDisplay;
    if (!session->SetAutoRepeat(true)) return LeftOff::kRefused;
    ::unlink(path.c_str());
    return LeftOff::kRestored;
  }
  return LeftOff::kOwnerRuns;
}

}  // namespace Zephorama::platform
