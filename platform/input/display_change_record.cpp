#include "platform/input/display_change_record.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <system_error>
#include <thread>

#include "platform/locked_file.h"

namespace Zephorama::platform {

namespace {

constexpr mode_t kRecordMode = 0600;
// A record another agent holds is waited for this long: it may be removing
// one that a killed agent left.
constexpr int kPlaceAttempts = 50;
constexpr std::chrono::milliseconds kPlaceRetryWait{20};
// A left record that is replaced while it is being looked at is looked at again.
constexpr int kLeftRecordAttempts = 3;
// More than any record holds; a longer one is cut there.
constexpr std::size_t kMaxRecordBytes = 4096;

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

}  // namespace

DisplayChangeRecord::DisplayChangeRecord(std::string prefix) : prefix_(std::move(prefix)) {}

void DisplayChangeRecord::KeepIn(const std::filesystem::path& folder) { folder_ = folder; }

std::filesystem::path DisplayChangeRecord::PathFor(const std::string& display) const {
  if (folder_.empty()) return {};
  return folder_ / (prefix_ + FileNamePart(display));
}

std::string DisplayChangeRecord::Keep(const std::string& display, const std::string& content) {
  if (folder_.empty()) return "no folder for it is set";
  const std::filesystem::path path = PathFor(display);
  if (path.native().size() >= sizeof crash_path_) return "its path is too long: " + path.string();
  const std::filesystem::path made = path.native() + "." + std::to_string(::getpid()) + ".new";
  ::unlink(made.c_str());  // left by a killed process of the same id
  UniqueFd fd(::open(made.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, kRecordMode));
  if (!fd.valid()) return Failure(made);
  const std::string text = "display " + display + "\npid " + std::to_string(::getpid()) + "\n" + content;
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
  std::memcpy(crash_path_, path.c_str(), path.native().size() + 1);
  return {};
}

void DisplayChangeRecord::Drop() {
  if (!record_.valid()) return;
  ::unlink(record_path_.c_str());
  LeaveToNextAgent();
}

void DisplayChangeRecord::LeaveToNextAgent() {
  record_.reset();
  record_path_.clear();
  crash_path_[0] = '\0';
}

void DisplayChangeRecord::DropAtCrash() {
  if (crash_path_[0] != '\0') ::unlink(crash_path_);
}

DisplayChangeRecord::Left DisplayChangeRecord::UndoLeftChange(
    const std::string& display, const std::function<bool(const std::string& text)>& undo) {
  const std::filesystem::path path = PathFor(display);
  if (path.empty()) return Left::kNone;
  for (int attempt = 0; attempt < kLeftRecordAttempts; ++attempt) {
    LockedFile record(path.string());
    switch (record.status()) {
      case LockedFileStatus::kOpen: break;
      case LockedFileStatus::kMissing: return Left::kNone;
      case LockedFileStatus::kLockedElsewhere: return Left::kOwnerRuns;
      case LockedFileStatus::kNotRegular:
      case LockedFileStatus::kCannotOpen: return Left::kUnreadable;
    }
    // Another agent's new record may have taken the name meanwhile; while
    // this one is held, nothing else can.
    if (!record.StillAt(path.string())) continue;
    const std::optional<std::string> text = record.ReadStart(kMaxRecordBytes);
    if (!text) return Left::kUnreadable;
    if (!undo(*text)) return Left::kNotUndone;
    ::unlink(path.c_str());
    return Left::kUndone;
  }
  return Left::kOwnerRuns;
}

}  // namespace Zephorama::platform
