/*
 * Guards a deque and its limit with one mutex; push and pop return at once when full or empty.
 */
#include "net/BoundedSlotQueue.h"

namespace Zephorama::GAMESERVER {

void BoundedSlotQueue::SetCapacity(std::size_t capacity) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Capacity starts at 0, refusing every frame until set. Lowering it keeps frames already queued.
  capacity_ = capacity;
}

bool BoundedSlotQueue::TryPush(std::string frame) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (frames_.size() >= capacity_) return false;
  frames_.push_back(std::move(frame));
  return true;
}

std::optional<std::string> BoundedSlotQueue::TryPop() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (frames_.empty()) return std::nullopt;
  std::string frame = std::move(frames_.front());
  frames_.pop_front();
  return frame;
}

}  // namespace Zephorama::GAMESERVER
