#pragma once
// The players' input on its way to the game, off the threads that read their
// links: injecting may wait (a button's release waits out its minimum hold),
// and a read thread must be free for its link's next frame and the stop
// order. One queue, drained in order by one stoppable worker, so a player's
// input reaches the game in the order it was sent, releases included.
//
// A frame holds at most `frame_entries` entries, which bounds the time one
// frame takes; what waits is bounded by entries and bytes, for each input
// slot and for all slots together. A frame past a bound is refused whole,
// with one paced line. Releases of held input (a player's status sync, the
// agent's resets) are never refused; a release that waits last takes in the
// next one, so releases never outnumber the frames between them. The stop
// drops the frames still waiting and the rest of the one running, with a
// count.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "common/LogPace.h"
#include "common/StoppableWorker.h"

namespace Q9::PROTOCOLS {
class DeviceOpInput;
}  // namespace Q9::PROTOCOLS

namespace Zephorama::GAMESERVER {

// Far above what a player's client sends (one entry a frame, a few frames
// while one click is held), far below a flood.
struct InputInjectionBounds {
  std::size_t frame_entries = 64;  // 32 clicks: under 0.2 s of minimum holds
  std::size_t slot_entries = 256;
  std::size_t slot_bytes = 256 * 1024;
  std::size_t all_entries = 1024;
  std::size_t all_bytes = 1024 * 1024;
};

class InputInjectionQueue {
 public:
  using Bounds = InputInjectionBounds;
  // The device types whose held input a release lets go of, in order.
  using Devices = std::vector<std::int32_t>;
  // Answers true once the stop has dropped the rest of the running frame.
  using Dropped = std::function<bool()>;
  using InjectFrame = std::function<void(const Q9::PROTOCOLS::DeviceOpInput& frame, const Dropped& dropped)>;
  using ReleaseHeld = std::function<void(const Devices& devices)>;

  enum class Admission { kAccepted, kFrameTooLarge, kSlotFull, kAllFull, kStopped };

  InputInjectionQueue(InjectFrame inject, ReleaseHeld release, Bounds bounds = Bounds());
  ~InputInjectionQueue();
  InputInjectionQueue(const InputInjectionQueue&) = delete;
  InputInjectionQueue& operator=(const InputInjectionQueue&) = delete;

  // Queues a copy of `frame` for input slot `slot`; a frame without entries
  // is accepted and nothing is queued.
  Admission PushFrame(std::int32_t slot, const Q9::PROTOCOLS::DeviceOpInput& frame);
  // Queues a release of `devices`; after Stop it is dropped.
  void PushRelease(const Devices& devices);
  // The stop order: drops the frames waiting and the rest of the one
  // running, with a line that counts them; releases still run.
  void DropFrames();
  // Drops everything waiting and joins the worker once the entry it injects
  // is done; later pushes are refused.
  void Stop();
  // True once nothing waits or runs; false when that takes `bound`.
  bool WaitIdle(std::chrono::milliseconds bound);

 private:
  struct Job {
    std::shared_ptr<const Q9::PROTOCOLS::DeviceOpInput> frame;  // none for a release
    Devices release;
    std::int32_t slot = 0;
    std::size_t entries = 0;
    std::size_t bytes = 0;
  };
  struct Load {
    std::size_t entries = 0;
    std::size_t bytes = 0;
  };
  struct Dropping {
    std::size_t frames = 0;
    std::size_t entries = 0;
  };

  void Run();
  // `drops` is drops_ when the job was taken out of the queue.
  void Execute(const Job& job, std::uint64_t drops);
  // Takes the waiting frames out of the queue (releases stay unless
  // `releases_too`) and counts them; called with lock_ held.
  Dropping TakeOutFrames(bool releases_too);
  void Unload(const Job& job);
  void LogRefusal(Admission admission, std::int32_t slot, std::size_t entries, std::size_t bytes, Load of_slot,
                  Load in_all);

  const InjectFrame inject_;
  const ReleaseHeld release_;
  const Bounds bounds_;
  std::mutex lock_;
  std::condition_variable wake_;             // waited on with lock_ by the worker
  std::condition_variable idle_;             // waited on with lock_ by WaitIdle
  std::deque<Job> jobs_;                     // guarded by lock_
  std::map<std::int32_t, Load> slot_load_;   // guarded by lock_; the frames waiting of each slot
  Load all_load_;                            // guarded by lock_
  bool running_ = false;                     // guarded by lock_: a job is out of the queue and runs
  bool running_frame_ = false;               // guarded by lock_: that job is a frame
  bool stopping_ = false;                    // guarded by lock_
  std::atomic<std::uint64_t> drops_{0};      // how often the running frame was told to stop
  LogPace too_large_pace_;
  LogPace full_pace_;
  StoppableWorker worker_;
};

}  // namespace Zephorama::GAMESERVER
