/*
 * Maps process-wide handles to texture storage through weak references, so an entry never keeps
 * pixels alive. Share adds entries, Open turns one back into a texture object and Close removes
 * it, all under one mutex.
 */
#include "platform/media/shared_texture_table.h"

#include "platform/media/cpu_texture_storage.h"

namespace Zephorama::platform {

SharedTextureTable& SharedTextureTable::Instance() {
  static SharedTextureTable table;
  return table;
}

SharedTextureHandle SharedTextureTable::Share(const CpuTexture& texture) {
  std::lock_guard<std::mutex> guard(lock_);
  // Entries whose storage is gone are dropped here, so the table does not grow
  // with every texture ever shared.
  for (auto it = entries_.begin(); it != entries_.end();) {
    it = it->second.expired() ? entries_.erase(it) : std::next(it);
  }
  // Incrementing before use makes the first handle 1, which keeps 0 free to mean no texture.
  const SharedTextureHandle handle = ++last_handle_;
  entries_.emplace(handle, texture.storage_);
  return handle;
}

std::shared_ptr<CpuTexture> SharedTextureTable::Open(SharedTextureHandle handle) {
  std::lock_guard<std::mutex> guard(lock_);
  const auto entry = entries_.find(handle);
  if (entry == entries_.end()) return nullptr;
  // Locking the weak reference tests and takes ownership in one step, so the storage cannot vanish
  // before the view is built.
  std::shared_ptr<CpuTexture::Storage> storage = entry->second.lock();
  if (!storage) {
    entries_.erase(entry);
    return nullptr;
  }
  return std::shared_ptr<CpuTexture>(new CpuTexture(std::move(storage)));
}

void SharedTextureTable::Close(SharedTextureHandle handle) {
  std::lock_guard<std::mutex> guard(lock_);
  entries_.erase(handle);
}

}  // namespace Zephorama::platform
