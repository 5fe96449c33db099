#pragma once
// A player context's fixed pool of send buffers with its send queue. Senders
// take a free buffer, fill it and queue it; the write thread pops, sends and
// puts it back. The pool is filled once and never grows, so a player whose
// link cannot keep up runs it dry and further packets are refused.
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace Zephorama::GAMESERVER {

struct AVCacheItem {
  std::string data;
  std::int32_t value1 = 0;
  std::int32_t value2 = 0;
  std::int32_t urgent = 0;  // non-zero: queued ahead of normal items

  void ClearValues() { value1 = value2 = urgent = 0; }
};

class AVCache {
 public:
  AVCache() = default;
  ~AVCache();
  AVCache(const AVCache&) = delete;
  AVCache& operator=(const AVCache&) = delete;

  // Creates `count` buffers once; a later call does nothing and returns true.
  bool Fill(std::uint32_t count);
  // The first free buffer; false (with the console and log line "AV cache
  // exhausted...") when none is free.
  bool Take(AVCacheItem*& item);
  // The first free buffer, or else the oldest queued one (its packet is
  // dropped unsent); null when both lists are empty.
  void TakeOrRecycle(AVCacheItem*& item);
  void Enqueue(AVCacheItem* item, bool urgent);
  bool PopQueued(AVCacheItem*& item);
  bool IsFrontUrgent();
  // Returns a buffer to the free list; its data is kept for the next user.
  void PutBack(AVCacheItem* item);
  // Releases every buffer; a later Fill creates them again. Only while no
  // other thread uses the pool.
  void Clear();

  std::uint32_t Capacity() const { return capacity_; }
  std::uint32_t PeakQueueLength();
  std::size_t FreeCount();
  std::size_t QueuedCount();

 private:
  // Fill and Clear take neither lock: they run while no other thread uses
  // the pool. A path that needs both locks takes pool_lock_ first.
  std::mutex pool_lock_;
  std::deque<AVCacheItem*> free_;  // guarded by pool_lock_
  std::mutex queue_lock_;
  std::deque<AVCacheItem*> queue_;           // guarded by queue_lock_
  std::uint32_t capacity_ = 0;               // set by Fill, read without a lock
  std::uint32_t peak_queue_length_ = 0;      // guarded by queue_lock_
  bool filled_ = false;                      // Fill and Clear's alone
  std::vector<std::unique_ptr<AVCacheItem>> items_;  // owns every buffer; Fill and Clear's alone
};

}  // namespace Zephorama::GAMESERVER
