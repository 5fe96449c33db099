/*
 * Builds an event that processes share by name out of a POSIX semaphore, whose count above zero
 * means "set". OpenOrCreate yields an object that owns one open handle; Set posts to it, WaitFor
 * takes one count away and the destructor closes the handle. Closing leaves the name in the system
 * until Remove unlinks it. A moved-from object holds no semaphore, and its Set, IsSet and WaitFor
 * report failure or "not set".
 */
#include "platform/named_event.h"

#include <fcntl.h>
#include <semaphore.h>
#include <sys/stat.h>

#include <cerrno>
#include <ctime>
#include <utility>

#include "platform/shared_memory.h"

namespace Zephorama::platform {

namespace {

constexpr mode_t kEventMode = 0600;

sem_t* AsSemaphore(void* semaphore) { return static_cast<sem_t*>(semaphore); }

// Turns a duration into the absolute time sem_clockwait expects; a negative timeout counts as
// zero. At 10.9 s, a timeout of 250 ms gives tv_sec 11 and tv_nsec 150000000, the nanoseconds
// staying below one second as the call requires.
timespec MonotonicDeadline(std::chrono::milliseconds timeout) {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  const auto total = std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec) +
                     (timeout.count() > 0 ? timeout : std::chrono::milliseconds(0));
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(total);
  timespec deadline{};
  deadline.tv_sec = static_cast<time_t>(seconds.count());
  deadline.tv_nsec = static_cast<long>((total - seconds).count());
  return deadline;
}

}  // namespace

std::string NamedEvent::ObjectName(std::string_view name) {
  // Same namespace rule as the shared blocks.
  return SharedMemoryObjectName(name);
}

std::optional<NamedEvent> NamedEvent::OpenOrCreate(std::string_view name, bool initially_set) {
  const std::string object = ObjectName(name);
  const unsigned initial = initially_set ? 1u : 0u;
  // O_EXCL makes the call fail if the name exists, which is how a new event is told from a found
  // one.
  sem_t* semaphore = ::sem_open(object.c_str(), O_CREAT | O_EXCL, kEventMode, initial);
  const bool created = semaphore != SEM_FAILED;
  // O_CREAT stays, so a name removed between the two calls still yields a semaphore. For an
  // existing one the mode and the initial count are ignored.
  if (!created && errno == EEXIST) semaphore = ::sem_open(object.c_str(), O_CREAT, kEventMode, initial);
  if (semaphore == SEM_FAILED) return std::nullopt;
  return NamedEvent(semaphore, created);
}

bool NamedEvent::Remove(std::string_view name) { return ::sem_unlink(ObjectName(name).c_str()) == 0; }

NamedEvent::NamedEvent(NamedEvent&& other) noexcept
    : semaphore_(std::exchange(other.semaphore_, nullptr)), created_(other.created_) {}

NamedEvent& NamedEvent::operator=(NamedEvent&& other) noexcept {
  if (this != &other) {
    // The handle held so far is closed first, or it would leak when overwritten.
    Release();
    semaphore_ = std::exchange(other.semaphore_, nullptr);
    created_ = other.created_;
  }
  return *this;
}

NamedEvent::~NamedEvent() { Release(); }

void NamedEvent::Release() {
  if (semaphore_ != nullptr) ::sem_close(AsSemaphore(semaphore_));
  semaphore_ = nullptr;
}

bool NamedEvent::Set() {
  if (semaphore_ == nullptr) return false;
  if (IsSet()) return true;
  return ::sem_post(AsSemaphore(semaphore_)) == 0;
}

bool NamedEvent::IsSet() const {
  int value = 0;
  return semaphore_ != nullptr && ::sem_getvalue(AsSemaphore(semaphore_), &value) == 0 &&
         value > 0;
}

EventWaitResult NamedEvent::WaitFor(std::chrono::milliseconds timeout) {
  if (semaphore_ == nullptr) return EventWaitResult::kFailed;
  const timespec deadline = MonotonicDeadline(timeout);
  // The deadline is absolute, so a wait resumed after a signal handler (EINTR) does not start its
  // timeout anew. A count that is already there is taken even when the deadline has passed, which
  // makes a zero timeout a poll.
  while (::sem_clockwait(AsSemaphore(semaphore_), CLOCK_MONOTONIC, &deadline) != 0) {
    if (errno == ETIMEDOUT) return EventWaitResult::kTimedOut;
    if (errno != EINTR) return EventWaitResult::kFailed;
  }
  return EventWaitResult::kSignalled;
}

}  // namespace Zephorama::platform
