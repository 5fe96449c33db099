#pragma once
// A texture held in memory: a BGRA picture (4 bytes per pixel, rows without
// padding) guarded by a reader/writer lock. Several texture objects may be
// views of the same storage (a shared texture opened elsewhere); the storage
// lives as long as any view does. Every write gives the storage a new content
// stamp and a copy carries the source's stamp along, so that a reader can
// tell which picture it holds.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

namespace Zephorama::platform {

struct TextureDesc {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const TextureDesc& other) const { return width == other.width && height == other.height; }
  bool operator!=(const TextureDesc& other) const { return !(*this == other); }
};

enum class TextureCopyResult { kCopied, kSizeMismatch, kSameStorage };

// Where a texture's pixels live: in this process's memory, or in a shared
// segment that another process (the X server) may write into directly.
enum class TexturePlacement { kProcessMemory, kSharedMemory };

class CpuTexture {
 public:
  static constexpr std::size_t kBytesPerPixel = 4;

  using WriteFunction = std::function<void(std::uint8_t* pixels, std::size_t row_bytes)>;
  using ReadFunction = std::function<void(const std::uint8_t* pixels, std::size_t row_bytes)>;

  // Null for an empty size or one whose pixels would not fit in memory, and
  // for shared memory that the system refuses.
  static std::shared_ptr<CpuTexture> Create(const TextureDesc& desc,
                                            TexturePlacement placement = TexturePlacement::kProcessMemory);

  // Another texture object over the same storage.
  std::shared_ptr<CpuTexture> OpenView() const;

  const TextureDesc& Desc() const;
  std::size_t RowBytes() const;
  bool SharesStorageWith(const CpuTexture& other) const { return storage_ == other.storage_; }
  // The System V segment id of pixels in shared memory (at the start of the
  // segment, rows as RowBytes says); nothing for process memory.
  std::optional<int> SharedMemoryId() const;

  // Runs `write` under the exclusive lock, then stamps the new content.
  void Write(const WriteFunction& write);
  // Runs `read` under the shared lock.
  void Read(const ReadFunction& read) const;
  std::uint64_t ContentStamp() const;

  // Copies the pixels and the content stamp of `from` into `to`; both keep
  // their sizes, which must be equal.
  static TextureCopyResult Copy(const CpuTexture& from, CpuTexture& to);

 private:
  struct Storage;
  explicit CpuTexture(std::shared_ptr<Storage> storage) : storage_(std::move(storage)) {}

  friend class SharedTextureTable;
  std::shared_ptr<Storage> storage_;
};

}  // namespace Zephorama::platform
