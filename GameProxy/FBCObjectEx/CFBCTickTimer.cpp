/*
 * Lets one caller in the process own a thread that sets a tick event after each wait that passes
 * without a frame start. A successful claim marks the process slot as taken and hands back an
 * owning pointer; destroying it ends the thread, then frees the slot. Both events are held by
 * reference and must outlive the timer.
 */
#include "GameProxy/FBCObjectEx/CFBCTickTimer.h"

#include <chrono>
#include <mutex>

namespace Zephorama::GAMESERVER {

namespace {

struct ProcessSlot {
  std::mutex lock;
  bool taken = false;
};

ProcessSlot& Slot() {
  static ProcessSlot slot;
  return slot;
}

}  // namespace

CFBCTickTimer::Claim CFBCTickTimer::ClaimFor(platform::SyncEvent& frame_start, platform::SyncEvent& tick,
                                             WaitFunction wait_ms) {
  ProcessSlot& slot = Slot();
  std::lock_guard<std::mutex> guard(slot.lock);
  Claim claim;
  if (slot.taken) {
    claim.result = ClaimResult::kTakenByAnother;
    return claim;
  }
  std::unique_ptr<CFBCTickTimer> timer(new CFBCTickTimer(frame_start, tick, std::move(wait_ms)));
  if (timer->worker_.Start([raw = timer.get()](const StopToken&) { raw->Run(); }) !=
      StoppableWorker::StartResult::kStarted) {
    return claim;  // kFailed; a failed start leaves the timer free
  }
  slot.taken = true;
  claim.result = ClaimResult::kClaimed;
  claim.timer = std::move(timer);
  return claim;
}

CFBCTickTimer::CFBCTickTimer(platform::SyncEvent& frame_start, platform::SyncEvent& tick, WaitFunction wait_ms)
    : frame_start_(frame_start), tick_(tick), wait_ms_(std::move(wait_ms)) {}

CFBCTickTimer::~CFBCTickTimer() {
  // A timer that failed to start is destroyed while ClaimFor still holds the slot's lock, so
  // locking it again here would deadlock.
  if (!worker_.Started()) return;
  stop_.Set();
  worker_.Stop();
  ProcessSlot& slot = Slot();
  std::lock_guard<std::mutex> guard(slot.lock);
  slot.taken = false;
}

void CFBCTickTimer::Run() {
  constexpr std::size_t kStopped = 1;
  for (;;) {
    // A wait of 16 gives 17 ms, and 0 still gives 1 ms, so the loop cannot spin. Widening before
    // the addition keeps the largest wait from wrapping to 0.
    const std::chrono::milliseconds wait(std::chrono::milliseconds::rep{wait_ms_()} + 1);
    // A frame start (index 0) only restarts the wait.
    const std::optional<std::size_t> woken = platform::SyncEvent::WaitAny({&frame_start_, &stop_}, wait);
    if (woken == kStopped) return;
    if (!woken) tick_.Set();
  }
}

}  // namespace Zephorama::GAMESERVER
