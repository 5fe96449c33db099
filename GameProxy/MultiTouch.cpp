/*
 * Keeps a fixed set of touch contacts, one per slot, and passes the active ones to a touch sink.
 * InitMultiTouch must come first, as it creates the sink, the contacts and the worker thread.
 * After that MapPointer turns a pointer id into a slot, the Touch methods change that slot's
 * contact, and InjectNow sends the result. When injections pause, the worker repeats the active
 * contacts. Contacts, slots and sink are shared with that worker under lock_.
 */
#include "GameProxy/MultiTouch.h"

#include <algorithm>
#include <thread>

#include "common/LogLevel.h"
#include "common/LogMessage.h"

namespace Zephorama::GAMESERVER {

MultiTouch::MultiTouch(SinkFactory factory, std::chrono::milliseconds keep_alive_pace)
    : factory_(std::move(factory)), keep_alive_pace_(keep_alive_pace) {}

// The worker's callback captures this, so it is stopped before the members it uses are destroyed.
MultiTouch::~MultiTouch() { keep_alive_.Stop(); }

std::int64_t MultiTouch::NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void MultiTouch::InitMultiTouch(std::int32_t count, std::int32_t screen_width, std::int32_t screen_height) {
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (initialised_) return;
    // Set before the sink is made, so a factory that yields none is not tried again; SwitchedOff
    // reports that state.
    initialised_ = true;
    sink_ = factory_ ? factory_(screen_width, screen_height, count) : nullptr;
    if (!sink_) return;
    for (std::int32_t i = 0; i < count; ++i) contacts_.emplace_back(i, screen_width, screen_height);
    pointer_of_slot_.assign(static_cast<std::size_t>(count), -1);
  }
  // Started after the lock is released and only when a sink exists, which is why KeepAlive uses
  // sink_ without a null check.
  const auto started = keep_alive_.Start([this](const StopToken& token) { KeepAlive(token); });
  if (started == StoppableWorker::StartResult::kFailed) {
    ZEB_LOG(loglevel::kError) << "[InputMeMultiTouchthod::InitMultiTouch] CreateThread Failed.";
  }
}

bool MultiTouch::Initialised() const {
  std::lock_guard<std::mutex> guard(lock_);
  return initialised_;
}

bool MultiTouch::SwitchedOff() const {
  std::lock_guard<std::mutex> guard(lock_);
  return initialised_ && !sink_;
}

// A pointer that already has a slot keeps it; otherwise, unless take is set, the result is -1.
// With three free slots, pointer 1 gets slot 1, and pointer 7 then gets slot 0, the lowest free
// one. When all slots are taken the result is -1.
std::int32_t MultiTouch::MapPointer(std::int32_t pointer_id, bool take) {
  std::lock_guard<std::mutex> guard(lock_);
  const auto held = std::find(pointer_of_slot_.begin(), pointer_of_slot_.end(), pointer_id);
  if (held != pointer_of_slot_.end()) return static_cast<std::int32_t>(held - pointer_of_slot_.begin());
  if (!take) return -1;
  std::int32_t slot = -1;
  if (ValidSlot(pointer_id) && pointer_of_slot_[pointer_id] == -1) {
    slot = pointer_id;
  } else {
    const auto free = std::find(pointer_of_slot_.begin(), pointer_of_slot_.end(), -1);
    if (free != pointer_of_slot_.end()) slot = static_cast<std::int32_t>(free - pointer_of_slot_.begin());
  }
  if (slot >= 0) pointer_of_slot_[slot] = pointer_id;
  return slot;
}

void MultiTouch::TouchDown(std::int32_t slot, std::int32_t x, std::int32_t y) {
  std::lock_guard<std::mutex> guard(lock_);
  if (ValidSlot(slot)) contacts_[slot].Down(x, y);
}

void MultiTouch::TouchMove(std::int32_t slot, std::int32_t x, std::int32_t y) {
  std::lock_guard<std::mutex> guard(lock_);
  if (ValidSlot(slot)) contacts_[slot].Move(x, y);
}

void MultiTouch::TouchUp(std::int32_t slot) {
  std::lock_guard<std::mutex> guard(lock_);
  if (!ValidSlot(slot)) return;
  contacts_[slot].Up();
  pointer_of_slot_[slot] = -1;
}

// Takes no lock itself: callers already hold lock_, and a std::mutex must not be locked twice by
// one thread.
std::vector<platform::TouchRecord> MultiTouch::ActiveRecords() const {
  std::vector<platform::TouchRecord> records;
  for (const TouchContact& contact : contacts_) {
    if (contact.Active()) records.push_back(contact.Record());
  }
  return records;
}

void MultiTouch::InjectNow() {
  std::lock_guard<std::mutex> guard(lock_);
  if (!sink_) return;
  std::vector<platform::TouchRecord> records = ActiveRecords();
  if (records.empty()) return;
  // The pauses run with lock_ held, so no contact can change between collecting the records and
  // advancing the contacts after injection.
  std::this_thread::sleep_for(kInjectPause);
  const platform::TouchInjectResult result = sink_->Inject(records);
  if (result == platform::TouchInjectResult::kFailed) return;
  if (result == platform::TouchInjectResult::kTimedOut) {
    // After a timeout the records are sent once more, each flagged as a new touch. The outcome of
    // this retry is not examined, and the contacts advance as after a success.
    for (platform::TouchRecord& record : records) record.flags = platform::kTouchFlagsDown;
    std::this_thread::sleep_for(kRetryPause);
    sink_->Inject(records);
  }
  for (TouchContact& contact : contacts_) {
    if (contact.Active()) contact.AfterInject();
  }
  last_injection_ms_ = NowMs();
}

void MultiTouch::KeepAlive(const StopToken& token) {
  while (!token.WaitFor(keep_alive_pace_)) {
    if (NowMs() - last_injection_ms_ < kKeepAliveQuiet.count()) continue;
    // Stamped even if no contact turns out to be active, so the next attempt waits out a full
    // quiet period.
    last_injection_ms_ = NowMs();
    std::lock_guard<std::mutex> guard(lock_);
    const std::vector<platform::TouchRecord> records = ActiveRecords();
    if (records.empty()) continue;
    if (sink_->Inject(records) != platform::TouchInjectResult::kInjected) {
      // Any result but kInjected, a timeout included, lifts all contacts instead of retrying.
      for (TouchContact& contact : contacts_) contact.Up();
    }
  }
}

}  // namespace Zephorama::GAMESERVER
