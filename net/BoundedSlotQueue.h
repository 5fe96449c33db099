#pragma once
// A first-in first-out queue of frames that refuses a frame once it holds
// its capacity. Producers never wait: each call takes the lock briefly.
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <string>

namespace Zephorama::GAMESERVER {

class BoundedSlotQueue {
 public:
  void SetCapacity(std::size_t capacity);

  // Appends the frame; false, and nothing changes, when the queue is full.
  bool TryPush(std::string frame);

  // The front frame, removed; empty when the queue is.
  std::optional<std::string> TryPop();

 private:
  std::mutex mutex_;
  std::size_t capacity_ = 0;        // guarded by mutex_
  std::deque<std::string> frames_;  // guarded by mutex_
};

}  // namespace Zephorama::GAMESERVER
