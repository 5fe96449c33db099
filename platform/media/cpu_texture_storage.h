#pragma once
// The storage behind one or more texture views; known only to the texture
// layer itself.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <shared_mutex>
#include <vector>

#include "platform/media/cpu_texture.h"
#include "platform/sysv_shared_segment.h"

namespace Zephorama::platform {

struct CpuTexture::Storage {
  TextureDesc desc;                  // set at creation, read without the lock
  // The pixels live in one of these two, set at creation.
  std::vector<std::uint8_t> heap;
  std::optional<SysVSharedSegment> segment;
  // Points into heap or segment; set at creation, the bytes guarded by lock
  // (shared to read, exclusive to write).
  std::uint8_t* pixels = nullptr;
  std::size_t bytes = 0;
  mutable std::shared_mutex lock;
  std::atomic<std::uint64_t> stamp{0};  // 0: never written
};

}  // namespace Zephorama::platform
