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

#include "platform/host_restore.h"
#include "platform/locked_file.h"

namespace Zephorama::platform {

namespace {

constexpr char kRecordPrefix[] = "x-key-repeat-off-";
constexpr mode_t kRecordMode = 0600;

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
  if (ServerKeyRepeat* repeat = g_process_repeat.load()) repeat->RestoreRepeatAtCrash();
}

}  // namespace

ServerKeyRepeat& ServerKeyRepeat::Instance() {
  // Never destroyed: exits and crashes use it to the last moment.
  static ServerKeyRepeat* repeat = [] {
    auto* made = new ServerKeyRepeat();
    g_process_repeat.store(made);
    SetHostRestore(&RestoreForExit, &RestoreForCrash);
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

std::string ServerKeyRepeat::OpenRecord(const std::string& display) {
  if (folder_.empty()) return "no folder for it is set";
  const std::filesystem::path path = folder_ / (kRecordPrefix + FileNamePart(display));
  if (path.native().size() >= sizeof crash_record_path_) return "its path is too long: " + path.string();
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, kRecordMode));
  if (!fd.valid()) return path.string() + ": " + std::system_category().message(errno);
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return path.string() + " is held by another agent";
  const std::string text = "display " + display + "\npid " + std::to_string(::getpid()) + "\n";
  if (::ftruncate(fd.get(), 0) != 0 || ::pwrite(fd.get(), text.data(), text.size(), 0) != static_cast<ssize_t>(text.size())) {
    const std::string failure = path.string() + ": " + std::system_category().message(errno);
    ::unlink(path.c_str());
    return failure;
  }
  record_ = std::move(fd);
  record_path_ = path;
  std::memcpy(crash_record_path_, path.c_str(), path.native().size() + 1);
  return {};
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
    static_cast<void>(session_.release());
    return Restore::kRestored;
  }
  if (session_->ServerGone()) {
    // A new server starts with its repeat on: nothing is left to put back.
    // Closing a connection asks its server: one that went away is left open.
    static_cast<void>(session_.release());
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

void ServerKeyRepeat::RestoreRepeatAtCrash() {
  const int connection = crash_connection_.exchange(-1);
  if (connection < 0) return;
  RepeatOnRequest request;
  BuildRepeatOnRequest(request);
  // Xlib is not used here: its calls may lock, allocate, or end the process
  // when the server is gone. Nothing else is sent on this connection, and
  // its requests so far have all been answered, so the server reads this
  // one whole. A server that is gone takes nothing, and is no longer there
  // to need it.
  if (::send(connection, request, sizeof request, MSG_NOSIGNAL | MSG_DONTWAIT) == static_cast<ssize_t>(sizeof request) &&
      crash_record_path_[0] != '\0') {
    ::unlink(crash_record_path_);
  }
}

ServerKeyRepeat::LeftOff ServerKeyRepeat::RestoreLeftOffRepeat() {
  const std::filesystem::path path = RecordPath();
  if (path.empty()) return LeftOff::kNoRecord;
  LockedFile record(path.string());
  switch (record.status()) {
    case LockedFileStatus::kOpen: break;
    case LockedFileStatus::kMissing: return LeftOff::kNoRecord;
    case LockedFileStatus::kLockedElsewhere: return LeftOff::kOwnerRuns;
    case LockedFileStatus::kNotRegular:
    case LockedFileStatus::kCannotOpen: return LeftOff::kUnreadableRecord;
  }
  const std::unique_ptr<XSession> session = XSession::Open(DisplayName());
  if (!session) return LeftOff::kNoDisplay;
  if (!session->SetAutoRepeat(true)) return LeftOff::kRefused;
  ::unlink(path.c_str());
  return LeftOff::kRestored;
}

}  // namespace Zephorama::platform
