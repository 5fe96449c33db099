/*
 * Runs pushed events one at a time, in order, on a thread of its own. lock_ guards the queue, and
 * deliver_lock_ is held while an event runs, which lets DropPending wait for the one in progress.
 */
#include "libs/rtc_engine/RtcEventQueue.h"

#include <utility>

#include "platform/agent_thread.h"

namespace jq {

RtcEventQueue::RtcEventQueue() : thread_(Zephorama::platform::StartAgentThread([this] { Loop(); })) {}

RtcEventQueue::~RtcEventQueue() {
  {
    std::lock_guard<std::mutex> lock(lock_);
    ending_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

void RtcEventQueue::Push(Event event) {
  {
    std::lock_guard<std::mutex> lock(lock_);
    events_.push_back(std::move(event));
  }
  wake_.notify_all();
}

void RtcEventQueue::DropPending() {
  {
    std::lock_guard<std::mutex> lock(lock_);
    events_.clear();
  }
  // An event calling DropPending already holds deliver_lock_ on this thread; locking it again
  // would deadlock.
  if (std::this_thread::get_id() == thread_.get_id()) return;
  std::lock_guard<std::mutex> delivering(deliver_lock_);
}

void RtcEventQueue::Loop() {
  while (true) {
    Event event;
    std::unique_lock<std::mutex> delivering(deliver_lock_, std::defer_lock);
    {
      std::unique_lock<std::mutex> lock(lock_);
      wake_.wait(lock, [this] { return ending_ || !events_.empty(); });
      // Events still queued at destruction are discarded, not run.
      if (ending_) return;
      event = std::move(events_.front());
      events_.pop_front();
      // Taken before the queue lock is let go, so that DropPending cannot
      // slip between taking an event and running it.
      delivering.lock();
    }
    // lock_ is free by now, so an event may push others.
    event();
  }
}

}  // namespace jq
