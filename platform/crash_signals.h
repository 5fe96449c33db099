#pragma once
// Fatal signals for the crash handler. Handlers run on the thread that met the
// event; threads that set up an alternate signal stack can report even when
// their own stack is exhausted. Everything a handler may call from here is
// async-signal-safe.
#include <cstddef>
#include <cstdint>

namespace Zephorama::platform {

enum class FatalSignal {
  kAbort,               // SIGABRT
  kBus,                 // SIGBUS (a mapped file cut short, a misaligned access)
  kFloatingPoint,       // SIGFPE
  kIllegalInstruction,  // SIGILL
  kInterrupt,           // SIGINT
  kSegmentation,        // SIGSEGV
};

// What the kernel handed to the signal handler.
struct FatalSignalEvent {
  FatalSignal kind;
  int signal_number;
  const void* info;     // the siginfo record
  const void* context;  // the interrupted thread's processor context
};

using FatalSignalHandler = void (*)(const FatalSignalEvent& event);

// Makes `handler` the process-wide handler of the signal, run on the
// alternate stack where the thread has one. The signal stays blocked while
// its handler runs. False when the handler could not be installed.
bool InstallFatalSignalHandler(FatalSignal kind, FatalSignalHandler handler);

// Gives the calling thread an alternate signal stack (kept for the life of
// the thread). True when the thread has one afterwards. For threads whose
// body is not ours (a library's worker); it keeps the stack in thread-local
// storage, so it belongs in the executable, not in a library loaded at run
// time (whose thread-local storage glibc allocates behind ThreadSanitizer's
// back).
bool InstallAlternateSignalStack();

// An alternate signal stack for the calling thread while this object lives:
// a thread of ours holds one around its whole body. Nothing when the thread
// has one already. The stack is owned by the thread's own frame, so it also
// serves threads that our run-time libraries start.
class ScopedAlternateSignalStack {
 public:
  ScopedAlternateSignalStack();
  ~ScopedAlternateSignalStack();
  ScopedAlternateSignalStack(const ScopedAlternateSignalStack&) = delete;
  ScopedAlternateSignalStack& operator=(const ScopedAlternateSignalStack&) = delete;

 private:
  void* memory_ = nullptr;  // the stack this object installed, if any
};

// A processor context captured at the point of the call, and an exception
// record in the form the crash record points at: code 0, address = where the
// capture happened. The storage must outlive every use of its address.
struct CapturedCrashContext {
  struct Record {
    std::uint32_t code = 0;
    const void* address = nullptr;
  } record;
  alignas(16) unsigned char context[2048];
};

void CaptureCrashContext(CapturedCrashContext& storage);

// Ids as the rest of the system (and an outside collector) sees them.
std::uint32_t CrashProcessId();
std::uint32_t CrashThreadId();

// Ends the process at once with the exit code: no flush, no exit handler.
[[noreturn]] void ExitProcessFromCrash(int exit_code);

}  // namespace Zephorama::platform
