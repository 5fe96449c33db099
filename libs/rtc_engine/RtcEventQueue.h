#pragma once
// The engine's event thread: every event for the agent's handler runs here,
// in the order raised, never inside a call of the agent and never on a
// GStreamer streaming thread.
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace jq {

class RtcEventQueue {
 public:
  using Event = std::function<void()>;

  RtcEventQueue();
  ~RtcEventQueue();
  RtcEventQueue(const RtcEventQueue&) = delete;
  RtcEventQueue& operator=(const RtcEventQueue&) = delete;

  void Push(Event event);
  // Drops the pending events and waits for the one being delivered, so that
  // nothing raised before reaches the handler after this returns. Called
  // from the event thread itself it does not wait.
  void DropPending();

 private:
  void Loop();

  std::mutex lock_;
  std::mutex deliver_lock_;  // held while one event is delivered; it guards no member
  std::condition_variable wake_;  // waited on with lock_
  std::deque<Event> events_;      // guarded by lock_
  bool ending_ = false;           // guarded by lock_
  std::thread thread_;  // last: starts once every other member exists
};

}  // namespace jq
