#pragma once
// The process-wide table of shared textures: sharing a texture gives a
// handle that any thread can open as a view of the same storage. Handles
// are never reused. The table does not own the textures: a handle opens
// only while some view of its storage is alive.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

#include "platform/media/cpu_texture.h"

namespace Zephorama::platform {

// 0 is no texture.
using SharedTextureHandle = std::uint64_t;

class SharedTextureTable {
 public:
  static SharedTextureTable& Instance();

  // A new handle for the texture's storage (each call gives a new one).
  SharedTextureHandle Share(const CpuTexture& texture);
  // A view of the shared storage; null when the handle is unknown, was
  // closed, or its storage is gone.
  std::shared_ptr<CpuTexture> Open(SharedTextureHandle handle);
  // Forgets the handle; open views stay valid.
  void Close(SharedTextureHandle handle);

 private:
  std::mutex lock_;
  SharedTextureHandle last_handle_ = 0;  // guarded by lock_
  std::map<SharedTextureHandle, std::weak_ptr<CpuTexture::Storage>> entries_;  // guarded by lock_
};

}  // namespace Zephorama::platform
