#pragma once
// Reading files that must be ordinary files. A FIFO would block the opening
// (or a read) until some writer comes, and a device such as /dev/zero never
// ends: such files are refused before anything is read from them.
#include <cstddef>
#include <cstdint>
#include <string>

namespace Zephorama::platform {

enum class RegularFileStatus {
  kOpen,
  kMissing,     // no such file (or a path step is not a folder)
  kNotRegular,  // a folder, FIFO, socket or device (links are followed)
  kCannotOpen,  // exists, but opening failed (permissions, too many files)
};

// A regular file opened for reading; closes itself.
class RegularFile {
 public:
  explicit RegularFile(const std::string& path);
  ~RegularFile();
  RegularFile(RegularFile&& other) noexcept;
  RegularFile& operator=(RegularFile&& other) noexcept;
  RegularFile(const RegularFile&) = delete;
  RegularFile& operator=(const RegularFile&) = delete;

  RegularFileStatus status() const { return status_; }
  bool IsOpen() const { return fd_ >= 0; }
  // The size when it was opened.
  std::uint64_t Size() const { return size_; }

  // Reads at most `capacity` bytes: the count, 0 at the end, -1 on an error.
  long Read(void* buffer, std::size_t capacity);

 private:
  void Close();

  int fd_ = -1;
  RegularFileStatus status_ = RegularFileStatus::kCannotOpen;
  std::uint64_t size_ = 0;
};

enum class FileReadStatus { kOk, kMissing, kNotRegular, kCannotOpen, kTooLarge, kReadFailed };

struct FileContent {
  FileReadStatus status = FileReadStatus::kCannotOpen;
  std::string bytes;  // the whole file with kOk, else empty
};

// The whole content of a regular file of at most `max_bytes` bytes (a file
// that grows past the limit while it is read counts as too large).
FileContent ReadRegularFile(const std::string& path, std::uint64_t max_bytes);

}  // namespace Zephorama::platform
