#pragma once
// The one way the agent starts a thread of its own: the new thread first
// gets an alternate signal stack, then runs its body. A stack overflow is a
// SIGSEGV that the kernel can deliver only on a stack that is not the one
// overflowing; with the alternate stack the crash handler runs on that very
// thread and its record names it, where a thread without one dies with
// status 139, leaving no record and giving the collector no wait.
//
// The stack lives in the thread's own top frame for the whole body, so the
// helper serves our run-time libraries (the RTC engine, the encoder
// runtime) as well as the executable.
//
// Threads that libraries start are not ours to start:
// - the log library's worker gets its alternate stack from the thread-start
//   hook of the worker pool we hand it (common/BaseLog.cpp);
// - the PulseAudio main loop's thread, on which our stream callbacks run,
//   installs one from its first turn (platform/media/pulse_audio_system.cpp);
// - the others (GStreamer's streaming threads and webrtcbin's operation
//   thread, libnice's and the SCTP library's threads, the x264 and x265
//   workers, libcurl's resolver) run without one: a fault there is still
//   reported, since the handlers are process-wide and run on the faulting
//   thread's own stack, but a stack overflow there ends the process without
//   a record.
#include <thread>
#include <utility>

#include "platform/crash_signals.h"

namespace Zephorama::platform {

// Starts `body` (any callable taking no argument) on a new thread. Throws
// std::system_error as std::thread does when no thread can be made.
template <typename Body>
std::thread StartAgentThread(Body body) {
  return std::thread([body = std::move(body)]() mutable {
    const ScopedAlternateSignalStack stack;
    body();
  });
}

}  // namespace Zephorama::platform
