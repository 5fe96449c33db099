#pragma once
// The session handler's single work thread: named items run one at a time in
// posting order, and every 5 seconds (between drains) the per-client state
// round runs. Receiving threads never act on a request themselves; they post.
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>

#include "ClientBusinessHandler/PendingWork.h"
#include "common/Clock.h"
#include "common/StoppableWorker.h"

namespace Zephorama::GAMESERVER {

class WorkThread {
 public:
  static constexpr std::chrono::milliseconds kRoundInterval{5000};
  static constexpr std::chrono::milliseconds kIdleSleep{16};
  // How long a parked thread sleeps between looks at its stop request (Stop
  // wakes it at once).
  static constexpr std::chrono::milliseconds kParkedWait{60000};

  // `round` runs every kRoundInterval by `clock`. Once `stopping` answers
  // true (looked at between drains) the thread runs nothing more, as after
  // Stop, and waits for Stop to join it.
  WorkThread(const Clock& clock, std::function<void()> round, std::function<bool()> stopping = {});
  ~WorkThread();
  WorkThread(const WorkThread&) = delete;
  WorkThread& operator=(const WorkThread&) = delete;

  // Logs the item's name and `log_text`, then appends it; never refuses,
  // also not after the thread has ended.
  void Post(PendingWork work, const std::string& log_text);
  void Start();
  // The current drain still completes; later posts never run.
  void Stop();

  std::size_t QueuedCount();

 private:
  void Run(const StopToken& token);
  void Drain();
  bool PopFront(PendingWork& work);

  const Clock& clock_;
  std::function<void()> round_;
  std::function<bool()> stopping_;
  std::mutex lock_;
  std::deque<PendingWork> queue_;  // guarded by lock_
  StoppableWorker worker_;
};

}  // namespace Zephorama::GAMESERVER
