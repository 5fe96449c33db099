#pragma once
// An existing regular file opened for reading and writing with an exclusive
// advisory lock, so that no other cooperating writer uses it while this
// process holds it. The lock lasts as long as the object.
#include <cstddef>
#include <optional>
#include <string>

#include "platform/unique_fd.h"

namespace Zephorama::platform {

enum class LockedFileStatus { kOpen, kMissing, kNotRegular, kLockedElsewhere, kCannotOpen };

class LockedFile {
 public:
  LockedFile() = default;
  // Never creates the file.
  explicit LockedFile(const std::string& path);

  LockedFileStatus status() const { return status_; }
  bool IsOpen() const { return fd_.valid(); }
  // Whether `path` still names the file this object holds (it may have been
  // removed, or replaced by another, since it was opened).
  bool StillAt(const std::string& path) const;
  // The bytes before the first line end (CR LF or LF); nothing on a read error.
  std::optional<std::string> ReadFirstLine();
  // The first `max_bytes` bytes (all of a shorter file); nothing on a read error.
  std::optional<std::string> ReadStart(std::size_t max_bytes);
  // Writes `text` at offset 0 and flushes it to the disk.
  bool WriteAtStart(const std::string& text);

 private:
  UniqueFd fd_;
  LockedFileStatus status_ = LockedFileStatus::kCannotOpen;
};

}  // namespace Zephorama::platform
