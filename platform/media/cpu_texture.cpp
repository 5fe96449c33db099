/*
 * Allocates zeroed pixel storage, guards it with a reader/writer lock and copies pictures between
 * storages. Create builds one Storage, and the views that OpenView makes from it share its size,
 * lock, pixels and stamp. Write and Read lend the raw pixel pointer to a callback while the lock
 * is held, so the callback must neither keep the pointer nor lock the same storage again.
 */
#include "platform/media/cpu_texture.h"

#include <atomic>
#include <cstring>
#include <limits>
#include <mutex>
#include <shared_mutex>

#include "platform/media/cpu_texture_storage.h"

namespace Zephorama::platform {

namespace {
// Stamps are unique across the process, so a copied picture is never
// mistaken for a fresh write of another texture.
std::uint64_t NextStamp() {
  static std::atomic<std::uint64_t> last{0};
  // fetch_add returns the old value, so the first stamp is 1 and 0 stays free for storage that was
  // never written.
  return last.fetch_add(1) + 1;
}
}  // namespace

std::shared_ptr<CpuTexture> CpuTexture::Create(const TextureDesc& desc, TexturePlacement placement) {
  if (desc.width == 0 || desc.height == 0) return nullptr;
  // Widening the width first makes the product 64 bits wide: 65536 x 65536 x 4 would wrap to 0 in
  // 32 bits.
  const std::uint64_t bytes = std::uint64_t{desc.width} * desc.height * kBytesPerPixel;
  if (bytes > std::numeric_limits<std::size_t>::max() / 2) return nullptr;
  auto storage = std::make_shared<Storage>();
  storage->desc = desc;
  storage->bytes = static_cast<std::size_t>(bytes);
  if (placement == TexturePlacement::kSharedMemory) {
    // A new segment's bytes are zero, as a new heap picture's are.
    storage->segment = SysVSharedSegment::Create(storage->bytes);
    if (!storage->segment) return nullptr;
    storage->pixels = storage->segment->Bytes();
  } else {
    storage->heap.assign(storage->bytes, 0);
    storage->pixels = storage->heap.data();
  }
  return std::shared_ptr<CpuTexture>(new CpuTexture(std::move(storage)));
}

std::optional<int> CpuTexture::SharedMemoryId() const {
  if (!storage_->segment) return std::nullopt;
  return storage_->segment->Id();
}

std::shared_ptr<CpuTexture> CpuTexture::OpenView() const { return std::shared_ptr<CpuTexture>(new CpuTexture(storage_)); }

const TextureDesc& CpuTexture::Desc() const { return storage_->desc; }

std::size_t CpuTexture::RowBytes() const { return std::size_t{storage_->desc.width} * kBytesPerPixel; }

void CpuTexture::Write(const WriteFunction& write) {
  std::unique_lock<std::shared_mutex> guard(storage_->lock);
  write(storage_->pixels, RowBytes());
  // Stored before the exclusive lock is let go, so a callback inside Read finds the stamp that
  // belongs to its pixels. ContentStamp itself takes no lock.
  storage_->stamp.store(NextStamp());
}

void CpuTexture::Read(const ReadFunction& read) const {
  std::shared_lock<std::shared_mutex> guard(storage_->lock);
  read(storage_->pixels, RowBytes());
}

std::uint64_t CpuTexture::ContentStamp() const { return storage_->stamp.load(); }

TextureCopyResult CpuTexture::Copy(const CpuTexture& from, CpuTexture& to) {
  Storage& source = *from.storage_;
  Storage& target = *to.storage_;
  // Two views of one storage must stop here, since going on would lock one mutex both shared and
  // exclusive from the same thread.
  if (&source == &target) return TextureCopyResult::kSameStorage;
  if (source.desc != target.desc) return TextureCopyResult::kSizeMismatch;
  // Locks are taken in address order so that two opposite copies cannot
  // wait for each other.
  std::shared_lock<std::shared_mutex> read_guard(source.lock, std::defer_lock);
  std::unique_lock<std::shared_mutex> write_guard(target.lock, std::defer_lock);
  if (&source < &target) {
    read_guard.lock();
    write_guard.lock();
  } else {
    write_guard.lock();
    read_guard.lock();
  }
  std::memcpy(target.pixels, source.pixels, target.bytes);
  // Both locks are still held, so the stamp matches the bytes just copied.
  target.stamp.store(source.stamp.load());
  return TextureCopyResult::kCopied;
}

}  // namespace Zephorama::platform
