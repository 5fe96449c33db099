#pragma once
// One request written on an X connection's socket without Xlib, for a crash
// handler, where Xlib's calls (which lock, allocate, or end the process when
// the server is gone) may not be made. The server drops a client's unread
// requests when it finds the client's socket closed, so a request written
// just before the process ends is lost unless its answer is awaited.
#include <chrono>
#include <cstddef>

namespace Zephorama::platform {

enum class RawRequestOutcome {
  kApplied,          // the server answered a request that follows it
  kRefused,          // the server answered it with an error
  kUnanswered,       // no answer within the bound
  kConnectionLost,   // the server is gone, or the connection broke
};

// The longest request RequestConfirmed writes.
constexpr std::size_t kMaxRawRequestSize = 64;

// Async-signal-safe. Writes `request` (in the connection's byte order, at
// most kMaxRawRequestSize bytes, length a multiple of 4) followed by a
// GetInputFocus on the socket `connection`, then reads until that reply
// comes (the server handles a client's requests in order, so the first has
// then been applied), passing over the events that come before it, for at
// most `bound`. Every earlier request of the connection must have been
// answered and read, and nothing else may use the connection meanwhile.
RawRequestOutcome RequestConfirmed(int connection, const unsigned char* request, std::size_t size,
                                   std::chrono::milliseconds bound);

}  // namespace Zephorama::platform
