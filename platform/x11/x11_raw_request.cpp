/*
 * Sends one X request with a GetInputFocus behind it over the bare socket and turns the first
 * error or reply that comes back into the outcome. RequestConfirmed runs two loops: WriteSome
 * until every byte is out, then AnswerReader::ReadSome until an answer is complete. Both use
 * non-blocking socket calls and sleep only in WaitReady, and their waits share one deadline on the
 * monotonic clock. The buffers have fixed sizes and live on the stack.
 */
#include "platform/x11/x11_raw_request.h"

#include <X11/Xproto.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

namespace Zephorama::platform {

namespace {

// Every reply, error and event begins with a 32-byte unit; replies and
// generic events say how many 4-byte words follow it.
constexpr std::size_t kUnitSize = 32;
constexpr unsigned char kErrorType = 0;
constexpr unsigned char kReplyType = 1;
constexpr unsigned char kGenericEventType = 35;
constexpr std::size_t kGetInputFocusSize = 4;

std::int64_t NowMs() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// What is left of the bound, in milliseconds; 0 once it has passed.
int LeftMs(std::int64_t deadline_ms) {
  const std::int64_t left = deadline_ms - NowMs();
  return left > 0 ? static_cast<int>(left) : 0;
}

// Waits until the socket is ready for `events`; false when the bound passed.
bool WaitReady(int connection, short events, std::int64_t deadline_ms) {
  for (;;) {
    pollfd ready{connection, events, 0};
    const int result = ::poll(&ready, 1, LeftMs(deadline_ms));
    if (result > 0) return true;
    // An interrupted poll is started again with the timeout worked out anew from the deadline, so
    // repeated signals do not stretch the wait.
    if (result == 0 || errno != EINTR) return false;
  }
}

enum class Step { kDone, kWait, kLost };

Step WriteSome(int connection, const unsigned char* bytes, std::size_t size, std::size_t& written) {
  // MSG_NOSIGNAL turns a closed peer into an EPIPE error, where SIGPIPE could end the process;
  // MSG_DONTWAIT leaves the waiting to WaitReady and its bound.
  const ssize_t count = ::send(connection, bytes + written, size - written, MSG_NOSIGNAL | MSG_DONTWAIT);
  if (count > 0) {
    written += static_cast<std::size_t>(count);
    // A partial write is normal: of 16 bytes, a send that takes 10 leaves `written` at 10, and the
    // next call offers the other 6.
    return written == size ? Step::kDone : Step::kWait;
  }
  return count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) ? Step::kWait : Step::kLost;
}

// Reads what the server sent, 32-byte unit by unit.
class AnswerReader {
 public:
  explicit AnswerReader(int connection) : connection_(connection) {}

  // kDone with `outcome` set once the reply or an error has come.
  Step ReadSome(RawRequestOutcome& outcome) {
    unsigned char scratch[kUnitSize];
    unsigned char* into = skip_ > 0 ? scratch : unit_ + filled_;
    // Never asks for more than the rest of the current unit or skip, so a read cannot run into the
    // next unit. With skip_ at 40, up to 32 bytes are read and then the remaining 8.
    const std::size_t wanted = skip_ > 0 ? (skip_ < kUnitSize ? skip_ : kUnitSize) : kUnitSize - filled_;
    const ssize_t count = ::recv(connection_, into, wanted, MSG_DONTWAIT);
    if (count == 0) return Step::kLost;
    if (count < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? Step::kWait : Step::kLost;
    if (skip_ > 0) {
      skip_ -= static_cast<std::size_t>(count);
      return Step::kWait;
    }
    filled_ += static_cast<std::size_t>(count);
    if (filled_ < kUnitSize) return Step::kWait;
    filled_ = 0;
    return TakeUnit(outcome);
  }

 private:
  Step TakeUnit(RawRequestOutcome& outcome) {
    // The top bit marks an event that a client sent with SendEvent; the type is in the other seven
    // bits.
    const unsigned char type = unit_[0] & 0x7f;
    // An error for the first request comes ahead of the focus reply, so the first answer decides.
    // After an error that reply is left unread on the socket.
    if (type == kErrorType) {
      outcome = RawRequestOutcome::kRefused;
      return Step::kDone;
    }
    if (type == kReplyType) {
      outcome = RawRequestOutcome::kApplied;
      return Step::kDone;
    }
    if (type == kGenericEventType) {
      std::uint32_t words = 0;
      std::memcpy(&words, unit_ + 4, sizeof words);
      // A length of 5 words means 20 more bytes. If they were not passed over, they would be read
      // as new units, and a first byte of 0 or 1 would pass for an answer.
      skip_ = static_cast<std::size_t>(words) * 4;
    }
    return Step::kWait;  // an event that came before the answer
  }

  const int connection_;
  unsigned char unit_[kUnitSize] = {};
  std::size_t filled_ = 0;
  std::size_t skip_ = 0;  // bytes of a generic event still to pass over
};

}  // namespace

RawRequestOutcome RequestConfirmed(int connection, const unsigned char* request, std::size_t size,
                                   std::chrono::milliseconds bound) {
  // X counts request lengths in 4-byte words, so the appended request has to start at a multiple
  // of 4. Bad arguments give kConnectionLost with nothing written.
  if (connection < 0 || size == 0 || size > kMaxRawRequestSize || size % 4 != 0) {
    return RawRequestOutcome::kConnectionLost;
  }
  const std::int64_t deadline_ms = NowMs() + bound.count();
  unsigned char bytes[kMaxRawRequestSize + kGetInputFocusSize] = {};
  std::memcpy(bytes, request, size);
  // The length field counts 4-byte words and includes the header, so it is 1 here. It sits at
  // offset 2 in host byte order, and the unused byte at offset 1 stays zero.
  const std::uint16_t focus_length = kGetInputFocusSize / 4;
  bytes[size] = X_GetInputFocus;
  std::memcpy(bytes + size + 2, &focus_length, sizeof focus_length);
  const std::size_t total = size + kGetInputFocusSize;

  std::size_t written = 0;
  for (;;) {
    const Step step = WriteSome(connection, bytes, total, written);
    if (step == Step::kDone) break;
    if (step == Step::kLost) return RawRequestOutcome::kConnectionLost;
    if (!WaitReady(connection, POLLOUT, deadline_ms)) return RawRequestOutcome::kUnanswered;
  }
  AnswerReader reader(connection);
  RawRequestOutcome outcome = RawRequestOutcome::kUnanswered;
  for (;;) {
    const Step step = reader.ReadSome(outcome);
    if (step == Step::kDone) return outcome;
    if (step == Step::kLost) return RawRequestOutcome::kConnectionLost;
    if (!WaitReady(connection, POLLIN, deadline_ms)) return RawRequestOutcome::kUnanswered;
  }
}

}  // namespace Zephorama::platform
