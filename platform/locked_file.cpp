#include "platform/locked_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace Zephorama::platform {

namespace {

constexpr std::size_t kMaxFirstLine = 4096;

}  // namespace

LockedFile::LockedFile(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NONBLOCK));
  if (!fd.valid()) {
    status_ = errno == ENOENT || errno == ENOTDIR ? LockedFileStatus::kMissing : LockedFileStatus::kCannotOpen;
    return;
  }
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) {
    status_ = LockedFileStatus::kNotRegular;
    return;
  }
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    status_ = LockedFileStatus::kLockedElsewhere;
    return;
  }
  fd_ = std::move(fd);
  status_ = LockedFileStatus::kOpen;
}

bool LockedFile::StillAt(const std::string& path) const {
  struct stat held {}, named {};
  if (!fd_.valid() || ::fstat(fd_.get(), &held) != 0 || ::lstat(path.c_str(), &named) != 0) return false;
  return held.st_dev == named.st_dev && held.st_ino == named.st_ino;
}

std::optional<std::string> LockedFile::ReadFirstLine() {
  std::optional<std::string> start = ReadStart(kMaxFirstLine);
  if (!start) return std::nullopt;
  std::string& text = *start;
  const std::size_t end = text.find('\n');
  if (end != std::string::npos) text.resize(end);
  if (!text.empty() && text.back() == '\r') text.pop_back();
  return text;
}

std::optional<std::string> LockedFile::ReadStart(std::size_t max_bytes) {
  if (!fd_.valid()) return std::nullopt;
  std::string text(max_bytes, '\0');
  const ssize_t count = ::pread(fd_.get(), text.data(), text.size(), 0);
  if (count < 0) return std::nullopt;
  text.resize(static_cast<std::size_t>(count));
  return text;
}

bool LockedFile::WriteAtStart(const std::string& text) {
  if (!fd_.valid()) return false;
  const ssize_t written = ::pwrite(fd_.get(), text.data(), text.size(), 0);
  if (written < 0 || static_cast<std::size_t>(written) != text.size()) return false;
  return ::fsync(fd_.get()) == 0;
}

}  // namespace Zephorama::platform
