/*
 * Opens a file only when it proves to be regular, and reads it whole up to a limit. The
 * constructor does the checking and leaves either an open descriptor or a status saying why not;
 * ReadRegularFile translates that status, then loops over Read. The descriptor alone marks a file
 * as open, and moves hand it over so that it is closed once.
 */
#include "platform/regular_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace Zephorama::platform {

namespace {

// ENOTDIR counts as missing: with "a/b" where "a" is a file, nothing can exist at that path.
RegularFileStatus StatusOfOpenError(int error) {
  return error == ENOENT || error == ENOTDIR ? RegularFileStatus::kMissing
                                             : RegularFileStatus::kCannotOpen;
}

FileReadStatus ReadStatusOf(RegularFileStatus status) {
  switch (status) {
    case RegularFileStatus::kOpen:
      return FileReadStatus::kOk;
    case RegularFileStatus::kMissing:
      return FileReadStatus::kMissing;
    case RegularFileStatus::kNotRegular:
      return FileReadStatus::kNotRegular;
    case RegularFileStatus::kCannotOpen:
      break;
  }
  return FileReadStatus::kCannotOpen;
}

}  // namespace

RegularFile::RegularFile(const std::string& path) {
  // Looked at before opening: opening some devices already has effects.
  struct stat before {};
  if (::stat(path.c_str(), &before) != 0) {
    status_ = StatusOfOpenError(errno);
    return;
  }
  if (!S_ISREG(before.st_mode)) {
    status_ = RegularFileStatus::kNotRegular;
    return;
  }
  // Non-blocking, so that a FIFO put in the file's place meanwhile cannot
  // hold the opening; checked again on what was really opened.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) {
    status_ = StatusOfOpenError(errno);
    return;
  }
  struct stat opened {};
  if (::fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode)) {
    ::close(fd);
    status_ = RegularFileStatus::kNotRegular;
    return;
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  // Set only after both checks, so IsOpen() is true for regular files alone. The size is that of
  // the opened file, not of the one seen at the path earlier.
  fd_ = fd;
  size_ = static_cast<std::uint64_t>(opened.st_size);
  status_ = RegularFileStatus::kOpen;
}

RegularFile::~RegularFile() { Close(); }

// The source keeps its status and size but no descriptor, so IsOpen(), not status(), tells whether
// it can still be read.
RegularFile::RegularFile(RegularFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), status_(other.status_), size_(other.size_) {}

RegularFile& RegularFile::operator=(RegularFile&& other) noexcept {
  if (this != &other) {
    Close();
    fd_ = std::exchange(other.fd_, -1);
    status_ = other.status_;
    size_ = other.size_;
  }
  return *this;
}

void RegularFile::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

long RegularFile::Read(void* buffer, std::size_t capacity) {
  if (fd_ < 0) return -1;
  for (;;) {
    const ssize_t got = ::read(fd_, buffer, capacity);
    if (got < 0 && errno == EINTR) continue;
    return static_cast<long>(got);
  }
}

FileContent ReadRegularFile(const std::string& path, std::uint64_t max_bytes) {
  FileContent content;
  RegularFile file(path);
  content.status = ReadStatusOf(file.status());
  if (!file.IsOpen()) return content;
  if (file.Size() > max_bytes) {
    content.status = FileReadStatus::kTooLarge;
    return content;
  }
  std::string bytes;
  char chunk[64 * 1024];
  for (;;) {
    const long got = file.Read(chunk, sizeof(chunk));
    if (got < 0) {
      content.status = FileReadStatus::kReadFailed;
      return content;
    }
    // The end of the file decides, not Size(): a file cut short meanwhile gives fewer bytes and
    // still kOk.
    if (got == 0) break;
    bytes.append(chunk, static_cast<std::size_t>(got));
    // The check of Size() cannot see later growth. With a limit of 100000, a file of 90000 bytes
    // passes it, but if it grows, two full chunks make 131072 and stop here.
    if (bytes.size() > max_bytes) {
      content.status = FileReadStatus::kTooLarge;
      return content;
    }
  }
  content.bytes = std::move(bytes);
  return content;
}

}  // namespace Zephorama::platform
