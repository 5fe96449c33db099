#pragma once
// Named events shared with other processes, on POSIX named semaphores
// (sem_open("/" + name), mode 0600, a "Global\" or "Local\" prefix dropped).
//
// An event is set while the semaphore's count is above zero. Set() adds one
// only when the event is clear, so two sets before a wait count once, as with
// an auto-reset event. A wait takes the signal, which also resets a
// manual-reset event for its one waiter.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace Zephorama::platform {

enum class EventWaitResult { kSignalled, kTimedOut, kFailed };

class NamedEvent {
 public:
  // Opens the event of that name as it is, or creates it owner-only with the
  // given state. Nothing when the system gives no semaphore.
  static std::optional<NamedEvent> OpenOrCreate(std::string_view name, bool initially_set);

  // Removes the name; processes that hold the event keep it.
  static bool Remove(std::string_view name);

  // The semaphore name for sem_open: "/" + name without a namespace prefix.
  static std::string ObjectName(std::string_view name);

  NamedEvent(NamedEvent&& other) noexcept;
  NamedEvent& operator=(NamedEvent&& other) noexcept;
  NamedEvent(const NamedEvent&) = delete;
  NamedEvent& operator=(const NamedEvent&) = delete;
  ~NamedEvent();

  // Sets the event unless it is set already.
  bool Set();

  // Waits until the event is set, at most `timeout`, and takes the signal.
  EventWaitResult WaitFor(std::chrono::milliseconds timeout);

  // True while the event is set (a snapshot).
  bool IsSet() const;

  // True when OpenOrCreate made the name rather than found it.
  bool Created() const { return created_; }

 private:
  NamedEvent(void* semaphore, bool created) : semaphore_(semaphore), created_(created) {}
  void Release();

  void* semaphore_ = nullptr;  // sem_t*, kept opaque so includers skip <semaphore.h>
  bool created_ = false;
};

}  // namespace Zephorama::platform
