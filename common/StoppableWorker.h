#pragma once
// One thread that is stopped cooperatively: its function gets a StopToken,
// checks it between steps and sleeps through it, so that Stop() wakes it at
// once (a condition variable) and joins it. The thread is never killed and
// never left joinable: the destructor stops it. Every worker thread gets an
// alternate signal stack first, so that a stack overflow on it still reaches
// the crash handler.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace Zephorama::GAMESERVER {

class StopToken {
 public:
  bool StopRequested() const;

  // Sleeps for `duration` or until a stop is requested, whichever is first.
  // True when a stop was requested.
  bool WaitFor(std::chrono::milliseconds duration) const;
  // Sleeps until `deadline` or until a stop is requested; true when a stop
  // was requested.
  bool WaitUntil(std::chrono::steady_clock::time_point deadline) const;

 private:
  friend class StoppableWorker;
  struct State {
    mutable std::mutex lock;
    mutable std::condition_variable wake;  // waited on with lock
    bool stop = false;                     // guarded by lock
  };
  explicit StopToken(const State& state) : state_(&state) {}

  const State* state_;
};

class StoppableWorker {
 public:
  using Function = std::function<void(const StopToken& token)>;

  StoppableWorker() = default;
  ~StoppableWorker();

  StoppableWorker(const StoppableWorker&) = delete;
  StoppableWorker& operator=(const StoppableWorker&) = delete;

  enum class StartResult { kStarted, kAlreadyStarted, kFailed };

  // Runs `function` on a new thread. A thread started before is not replaced
  // (even when its function has returned) until Stop() has joined it.
  StartResult Start(Function function);

  // Requests the stop, wakes the function and waits for its thread. From the
  // worker's own thread it only requests the stop (a thread cannot join
  // itself); the thread is joined by a later Stop or the destructor.
  void Stop();

  // True from Start until Stop has joined the thread.
  bool Started() const;

 private:
  void RequestStop();

  StopToken::State state_;
  std::thread thread_;
};

}  // namespace Zephorama::GAMESERVER
