#include "platform/sysv_shared_segment.h"

#include <sys/ipc.h>
#include <sys/shm.h>

#include <utility>

namespace Zephorama::platform {

std::optional<SysVSharedSegment> SysVSharedSegment::Create(std::size_t size) {
  if (size == 0) return std::nullopt;
  const int id = shmget(IPC_PRIVATE, size, IPC_CREAT | 0600);
  if (id < 0) return std::nullopt;
  void* address = shmat(id, nullptr, 0);
  // Marked for removal before anything can fail: the segment now lives only
  // as long as someone is attached. Linux still lets others attach it by id.
  shmctl(id, IPC_RMID, nullptr);
  if (address == reinterpret_cast<void*>(-1)) return std::nullopt;
  return SysVSharedSegment(id, static_cast<std::uint8_t*>(address), size);
}

SysVSharedSegment::SysVSharedSegment(SysVSharedSegment&& other) noexcept
    : id_(std::exchange(other.id_, -1)),
      bytes_(std::exchange(other.bytes_, nullptr)),
      size_(std::exchange(other.size_, 0)) {}

SysVSharedSegment& SysVSharedSegment::operator=(SysVSharedSegment&& other) noexcept {
  if (this == &other) return *this;
  Detach();
  id_ = std::exchange(other.id_, -1);
  bytes_ = std::exchange(other.bytes_, nullptr);
  size_ = std::exchange(other.size_, 0);
  return *this;
}

void SysVSharedSegment::Detach() {
  if (bytes_ != nullptr) shmdt(bytes_);
  bytes_ = nullptr;
  id_ = -1;
  size_ = 0;
}

}  // namespace Zephorama::platform
