/*
 * Hands players' input from the calling threads to one worker, which runs the inject and release
 * callbacks in queue order. PushFrame checks the bounds and charges a frame to its slot and to the
 * total; Run takes the charge off as it takes the job out, so the loads cover waiting frames, not
 * the running one. One mutex guards the queue, the loads and the flags, and is let go of while a
 * callback runs. A running frame learns that it was dropped from a counter that DropFrames and
 * Stop raise.
 */
#include "src/InputInjectionQueue.h"

#include <algorithm>
#include <string>
#include <utility>

#include "common/LogLevel.h"
#include "common/LogMessage.h"
#include "sdk_zeb_usb_map.pb.h"

namespace Zephorama::GAMESERVER {

namespace {

// The tail of a paced line that stands for more than one event.
std::string HeldBack(std::uint64_t count) {
  // The count includes the event being logged: 1 adds nothing, 5 adds "(4 more since the last
  // line)".
  return count > 1 ? " (" + std::to_string(count - 1) + " more since the last line)" : std::string();
}

// Appends only devices not yet listed and keeps the order of first mention: {1, 2} joined with {2,
// 3} gives {1, 2, 3}.
void AddDevices(InputInjectionQueue::Devices& into, const InputInjectionQueue::Devices& devices) {
  for (const std::int32_t device : devices) {
    if (std::find(into.begin(), into.end(), device) == into.end()) into.push_back(device);
  }
}

}  // namespace

InputInjectionQueue::InputInjectionQueue(InjectFrame inject, ReleaseHeld release, Bounds bounds)
    : inject_(std::move(inject)), release_(std::move(release)), bounds_(bounds) {
  // Started in the body, when every member is built, because Run uses the lock, the queue and both
  // callbacks at once. If the start fails, stopping_ makes later pushes end at once instead of
  // filling a queue that nobody drains.
  if (worker_.Start([this](const StopToken&) { Run(); }) != StoppableWorker::StartResult::kStarted) {
    ZEB_LOG(loglevel::kError) << "[INPUT-OP] the input injection thread cannot be started: no input reaches the game";
    std::lock_guard<std::mutex> guard(lock_);
    stopping_ = true;
  }
}

InputInjectionQueue::~InputInjectionQueue() { Stop(); }

InputInjectionQueue::Admission InputInjectionQueue::PushFrame(std::int32_t slot,
                                                              const Q9::PROTOCOLS::DeviceOpInput& frame) {
  const std::size_t entries = static_cast<std::size_t>(frame.device_input_list_size());
  if (entries == 0) return Admission::kAccepted;  // nothing to inject
  if (entries > bounds_.frame_entries) {
    LogRefusal(Admission::kFrameTooLarge, slot, entries, 0, {}, {});
    return Admission::kFrameTooLarge;
  }
  Job job;
  job.slot = slot;
  job.entries = entries;
  job.bytes = frame.ByteSizeLong();
  // The copy is made before the lock is taken, so a large frame does not hold up the worker or
  // other pushers.
  job.frame = std::make_shared<const Q9::PROTOCOLS::DeviceOpInput>(frame);
  Admission admission = Admission::kAccepted;
  Load of_slot;
  Load in_all;
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (stopping_) return Admission::kStopped;  // the agent ends: no line
    // Creates an empty load for a slot that has nothing waiting; the refusal path below removes it
    // again.
    Load& load = slot_load_[slot];
    // Reaching a bound exactly is allowed: with 250 of 256 slot entries waiting, a frame of 6 fits
    // and one of 7 is refused. The slot's own bounds are tested first, so kAllFull means that the
    // slot still had room.
    if (load.entries + entries > bounds_.slot_entries || load.bytes + job.bytes > bounds_.slot_bytes) {
      admission = Admission::kSlotFull;
    } else if (all_load_.entries + entries > bounds_.all_entries || all_load_.bytes + job.bytes > bounds_.all_bytes) {
      admission = Admission::kAllFull;
    }
    if (admission == Admission::kAccepted) {
      load.entries += entries;
      load.bytes += job.bytes;
      all_load_.entries += entries;
      all_load_.bytes += job.bytes;
      jobs_.push_back(std::move(job));
    } else {
      of_slot = load;
      in_all = all_load_;
      // Each queued frame has at least one entry, so zero entries means that the slot has nothing
      // waiting.
      if (load.entries == 0) slot_load_.erase(slot);
    }
  }
  if (admission == Admission::kAccepted) {
    wake_.notify_one();
  } else {
    LogRefusal(admission, slot, entries, job.bytes, of_slot, in_all);
  }
  return admission;
}

void InputInjectionQueue::PushRelease(const Devices& devices) {
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (stopping_) return;
    // Only the last waiting job may take in the devices: merging into an earlier release would let
    // go of input before the frames queued in between press it. The worker needs no new wake-up,
    // since that job is still queued.
    if (!jobs_.empty() && !jobs_.back().frame) {
      AddDevices(jobs_.back().release, devices);
      return;
    }
    Job job;
    AddDevices(job.release, devices);
    jobs_.push_back(std::move(job));
  }
  wake_.notify_one();
}

void InputInjectionQueue::DropFrames() {
  Dropping dropped;
  bool cut_running = false;
  {
    std::lock_guard<std::mutex> guard(lock_);
    dropped = TakeOutFrames(false);
    cut_running = running_frame_;
    // Raised under the lock that Run holds when it reads the counter: a frame taken out earlier
    // sees the change, one queued later is not cut.
    drops_.fetch_add(1);
  }
  // Taking the frames out may leave nothing waiting or running, so WaitIdle has to look again.
  idle_.notify_all();
  ZEB_LOG(loglevel::kInfo) << "[INPUT-OP] the stop drops " << dropped.frames << " waiting input frame(s) ("
                           << dropped.entries << " entries)" << (cut_running ? " and the rest of the running one" : "");
}

void InputInjectionQueue::Stop() {
  Dropping dropped;
  {
    std::lock_guard<std::mutex> guard(lock_);
    // A repeated call, such as the destructor's after an explicit Stop, drops and counts nothing
    // more but still goes on to stop the worker.
    if (!stopping_) {
      stopping_ = true;
      dropped = TakeOutFrames(true);
      drops_.fetch_add(1);
    }
  }
  wake_.notify_all();
  idle_.notify_all();
  // Called without the lock, because the worker must take it again after its callback before it
  // can leave Run.
  worker_.Stop();
  if (dropped.frames > 0) {
    ZEB_LOG(loglevel::kInfo) << "[INPUT-OP] input injection stops, " << dropped.frames << " waiting input frame(s) ("
                             << dropped.entries << " entries) dropped";
  }
}

bool InputInjectionQueue::WaitIdle(std::chrono::milliseconds bound) {
  std::unique_lock<std::mutex> guard(lock_);
  // An empty queue is not enough: the job being run has already left it.
  return idle_.wait_for(guard, bound, [this] { return jobs_.empty() && !running_; });
}

void InputInjectionQueue::Run() {
  std::unique_lock<std::mutex> guard(lock_);
  for (;;) {
    wake_.wait(guard, [this] { return stopping_ || !jobs_.empty(); });
    // Tested before the queue is read, so no further job starts once Stop has set the flag.
    if (stopping_) break;
    Job job = std::move(jobs_.front());
    jobs_.pop_front();
    Unload(job);
    running_ = true;
    running_frame_ = job.frame != nullptr;
    const std::uint64_t drops = drops_.load();
    guard.unlock();
    Execute(job, drops);
    job = Job();  // the frame is let go of outside the lock
    guard.lock();
    running_ = false;
    running_frame_ = false;
    idle_.notify_all();
  }
}

void InputInjectionQueue::Execute(const Job& job, std::uint64_t drops) {
  if (!job.frame) {
    release_(job.release);
    return;
  }
  // Compares for difference with the value read at pick-up: if that was 3 and a drop makes it 4,
  // the rest of this frame is dropped, while the next frame starts from 4 and runs.
  inject_(*job.frame, [this, drops] { return drops_.load() != drops; });
}

InputInjectionQueue::Dropping InputInjectionQueue::TakeOutFrames(bool releases_too) {
  Dropping dropped;
  std::deque<Job> kept;
  for (Job& job : jobs_) {
    if (job.frame) {
      ++dropped.frames;
      dropped.entries += job.entries;
    } else if (!releases_too) {
      kept.push_back(std::move(job));
    }
  }
  jobs_.swap(kept);
  // Only frames are charged and all of them are gone, so the loads can be cleared whole even when
  // releases stay queued.
  slot_load_.clear();
  all_load_ = Load();
  return dropped;
}

void InputInjectionQueue::Unload(const Job& job) {
  if (!job.frame) return;
  const auto found = slot_load_.find(job.slot);
  if (found != slot_load_.end()) {
    found->second.entries -= job.entries;
    found->second.bytes -= job.bytes;
    // Removing the emptied slot keeps the map down to slots with waiting frames.
    if (found->second.entries == 0) slot_load_.erase(found);
  }
  all_load_.entries -= job.entries;
  all_load_.bytes -= job.bytes;
}

void InputInjectionQueue::LogRefusal(Admission admission, std::int32_t slot, std::size_t entries, std::size_t bytes,
                                     Load of_slot, Load in_all) {
  if (admission == Admission::kFrameTooLarge) {
    // The two kinds of refusal are paced apart, so a run of oversized frames does not hold back
    // the line about a full queue.
    if (const auto count = too_large_pace_.Admit()) {
      ZEB_LOG(loglevel::kWarning) << "[INPUT-OP] input frame of " << entries << " entries refused, at most "
                                  << bounds_.frame_entries << " entries a frame, input slot " << slot
                                  << HeldBack(*count);
    }
    return;
  }
  if (const auto count = full_pace_.Admit()) {
    ZEB_LOG(loglevel::kWarning) << "[INPUT-OP] input queue full, a frame of " << entries << " entries (" << bytes
                                << " bytes) of input slot " << slot << " refused: " << of_slot.entries
                                << " entries (" << of_slot.bytes << " bytes) of the slot waiting, " << in_all.entries
                                << " entries (" << in_all.bytes << " bytes) in all; bounds " << bounds_.slot_entries
                                << " entries (" << bounds_.slot_bytes << " bytes) a slot, " << bounds_.all_entries
                                << " entries (" << bounds_.all_bytes << " bytes) in all" << HeldBack(*count);
  }
}

}  // namespace Zephorama::GAMESERVER
