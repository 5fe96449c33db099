#pragma once
// A System V shared-memory segment of this process, attached here and marked
// for removal at once: it goes away with its last attachment, so a segment is
// never left behind, not even by a crash. Another attacher (the X server,
// through its id) keeps it alive for as long as it stays attached. Move-only;
// detached when the owner ends. The bytes start zero.
#include <cstddef>
#include <cstdint>
#include <optional>

namespace Zephorama::platform {

class SysVSharedSegment {
 public:
  // Nothing when the system refuses the size or the attachment.
  static std::optional<SysVSharedSegment> Create(std::size_t size);

  SysVSharedSegment(SysVSharedSegment&& other) noexcept;
  SysVSharedSegment& operator=(SysVSharedSegment&& other) noexcept;
  SysVSharedSegment(const SysVSharedSegment&) = delete;
  SysVSharedSegment& operator=(const SysVSharedSegment&) = delete;
  ~SysVSharedSegment() { Detach(); }

  int Id() const { return id_; }
  std::uint8_t* Bytes() const { return bytes_; }
  std::size_t Size() const { return size_; }

 private:
  SysVSharedSegment(int id, std::uint8_t* bytes, std::size_t size) : id_(id), bytes_(bytes), size_(size) {}
  void Detach();

  int id_ = -1;
  std::uint8_t* bytes_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace Zephorama::platform
