/*
 * Keeps two lists of borrowed pointers, free_ and queue_, over buffers that items_ owns. A buffer
 * leaves free_ through Take or TakeOrRecycle, passes through Enqueue and PopQueued, and returns by
 * PutBack; between those calls it is in neither list and belongs to whoever took it. Each list has
 * its own mutex, so Take and PopQueued do not wait for each other.
 */
#include "ClientBusinessHandler/AVCache.h"

#include <algorithm>
#include <new>

#include "common/LogLevel.h"
#include "common/ConsolePrinter.h"
#include "common/LogMessage.h"

namespace Zephorama::GAMESERVER {

namespace {
constexpr int kConsoleRed = 3;
constexpr const char* kExhausted = "AV cache exhausted...";
}  // namespace

AVCache::~AVCache() { Clear(); }

bool AVCache::Fill(std::uint32_t count) {
  if (filled_) return true;
  try {
    items_.reserve(count);
    for (std::uint32_t i = 0; i < count; ++i) {
      items_.push_back(std::make_unique<AVCacheItem>());
      free_.push_back(items_.back().get());
    }
  } catch (const std::bad_alloc&) {
    return false;
  }
  capacity_ = count;
  filled_ = true;
  return true;
}

bool AVCache::Take(AVCacheItem*& item) {
  {
    std::lock_guard<std::mutex> guard(pool_lock_);
    if (!free_.empty()) {
      item = free_.front();
      free_.pop_front();
      return true;
    }
  }
  ConsolePrinter::instance().Print(kExhausted, kConsoleRed);
  ZEB_LOG(loglevel::kWarning) << kExhausted;
  return false;
}

// Both locks are held together on the fallback, pool_lock_ first, so no buffer can be put back
// between the empty check and the drop. ClearValues resets the three numbers but leaves the
// dropped packet's bytes in data, so the caller has to overwrite them.
void AVCache::TakeOrRecycle(AVCacheItem*& item) {
  std::lock_guard<std::mutex> pool_guard(pool_lock_);
  if (!free_.empty()) {
    item = free_.front();
    free_.pop_front();
    return;
  }
  std::lock_guard<std::mutex> queue_guard(queue_lock_);
  if (queue_.empty()) {
    item = nullptr;
    return;
  }
  item = queue_.front();
  queue_.pop_front();
  item->ClearValues();
}

// The search reads the urgent field of the queued items, not the argument, so the caller sets
// item->urgent too. With urgent A and B before normal C, a new urgent D goes in after B.
void AVCache::Enqueue(AVCacheItem* item, bool urgent) {
  std::lock_guard<std::mutex> guard(queue_lock_);
  if (!urgent) {
    queue_.push_back(item);
  } else {
    // Ahead of the first normal item; behind the urgent ones already queued.
    auto first_normal =
        std::find_if(queue_.begin(), queue_.end(), [](const AVCacheItem* queued) { return queued->urgent == 0; });
    queue_.insert(first_normal, item);
  }
  peak_queue_length_ = std::max<std::uint32_t>(peak_queue_length_, static_cast<std::uint32_t>(queue_.size()));
}

bool AVCache::PopQueued(AVCacheItem*& item) {
  std::lock_guard<std::mutex> guard(queue_lock_);
  if (queue_.empty()) return false;
  item = queue_.front();
  queue_.pop_front();
  return true;
}

bool AVCache::IsFrontUrgent() {
  std::lock_guard<std::mutex> guard(queue_lock_);
  return !queue_.empty() && (queue_.front()->urgent & 0xff) != 0;
}

void AVCache::PutBack(AVCacheItem* item) {
  if (item == nullptr) return;
  std::lock_guard<std::mutex> guard(pool_lock_);
  item->ClearValues();
  free_.push_back(item);
}

void AVCache::Clear() {
  queue_.clear();
  free_.clear();
  items_.clear();
  capacity_ = 0;
  filled_ = false;
}

std::uint32_t AVCache::PeakQueueLength() {
  std::lock_guard<std::mutex> guard(queue_lock_);
  return peak_queue_length_;
}

std::size_t AVCache::FreeCount() {
  std::lock_guard<std::mutex> guard(pool_lock_);
  return free_.size();
}

std::size_t AVCache::QueuedCount() {
  std::lock_guard<std::mutex> guard(queue_lock_);
  return queue_.size();
}

}  // namespace Zephorama::GAMESERVER
