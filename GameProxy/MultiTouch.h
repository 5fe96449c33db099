#pragma once
// Multi-touch injection: up to ten contacts, the players' pointer ids mapped
// to contacts, one injection of all active contacts after every pointer
// update, and a keep-alive thread that injects them again whenever nothing
// was injected for a while (a held finger must keep being reported).
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "GameProxy/TouchContact.h"
#include "common/StoppableWorker.h"
#include "platform/input/touch_sink.h"

namespace Zephorama::GAMESERVER {

class MultiTouch {
 public:
  using SinkFactory =
      std::function<std::unique_ptr<platform::TouchSink>(std::int32_t width, std::int32_t height, std::int32_t count)>;

  static constexpr std::int32_t kContacts = 10;
  static constexpr std::chrono::milliseconds kKeepAlivePace{18};
  static constexpr std::chrono::milliseconds kKeepAliveQuiet{16};
  static constexpr std::chrono::milliseconds kInjectPause{1};
  static constexpr std::chrono::milliseconds kRetryPause{2};

  explicit MultiTouch(SinkFactory factory, std::chrono::milliseconds keep_alive_pace = kKeepAlivePace);
  // The keep-alive thread is joined before the contacts go.
  ~MultiTouch();

  // Once: `count` contacts on a screen of the given size and the keep-alive.
  // A factory that makes no sink switches touch off: nothing is then kept
  // and no keep-alive runs.
  void InitMultiTouch(std::int32_t count, std::int32_t screen_width, std::int32_t screen_height);
  bool Initialised() const;
  bool SwitchedOff() const;

  // The contact slot of a pointer id. A point (`take` true) takes a free
  // contact for a new id (the id's own slot for ids 0 to 9 when free);
  // moves and cancels only find the ids that hold one. -1: none.
  std::int32_t MapPointer(std::int32_t pointer_id, bool take);
  void TouchDown(std::int32_t slot, std::int32_t x, std::int32_t y);
  void TouchMove(std::int32_t slot, std::int32_t x, std::int32_t y);
  void TouchUp(std::int32_t slot);
  void InjectNow();

 private:
  bool ValidSlot(std::int32_t slot) const { return slot >= 0 && slot < static_cast<std::int32_t>(contacts_.size()); }
  std::vector<platform::TouchRecord> ActiveRecords() const;
  void KeepAlive(const StopToken& token);
  static std::int64_t NowMs();

  SinkFactory factory_;
  std::chrono::milliseconds keep_alive_pace_;
  mutable std::mutex lock_;
  bool initialised_ = false;                    // guarded by lock_
  std::unique_ptr<platform::TouchSink> sink_;   // guarded by lock_
  std::vector<TouchContact> contacts_;          // guarded by lock_
  std::vector<std::int32_t> pointer_of_slot_;  // guarded by lock_; -1 when free
  std::atomic<std::int64_t> last_injection_ms_{0};
  StoppableWorker keep_alive_;
};

}  // namespace Zephorama::GAMESERVER
