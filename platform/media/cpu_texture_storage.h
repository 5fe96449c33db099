#pragma once
// The storage behind one or more texture views; known only to the texture
// layer itself.
#include <atomic>
#include <cstdint>
#include <shared_mutex>
#include <vector>

#include "platform/media/cpu_texture.h"

namespace Zephorama::platform {

struct CpuTexture::Storage {
  TextureDesc desc;                  // set at creation, read without the lock
  std::vector<std::uint8_t> pixels;  // guarded by lock (shared to read, exclusive to write)
  mutable std::shared_mutex lock;
  std::atomic<std::uint64_t> stamp{0};  // 0: never written
};

}  // namespace Zephorama::platform
