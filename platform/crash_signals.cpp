#include "platform/crash_signals.h"

#include <signal.h>
#include <sys/syscall.h>
#include <ucontext.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>

namespace Zephorama::platform {

namespace {

static_assert(sizeof(ucontext_t) <= sizeof(CapturedCrashContext::context),
              "the captured context must fit its storage");

constexpr std::size_t kMinAlternateStack = 64 * 1024;

int SignalNumber(FatalSignal kind) {
  switch (kind) {
    case FatalSignal::kAbort:
      return SIGABRT;
    case FatalSignal::kBus:
      return SIGBUS;
    case FatalSignal::kFloatingPoint:
      return SIGFPE;
    case FatalSignal::kIllegalInstruction:
      return SIGILL;
    case FatalSignal::kInterrupt:
      return SIGINT;
    case FatalSignal::kSegmentation:
      return SIGSEGV;
  }
  return 0;
}

// Indexed by signal number; read inside the handler.
std::atomic<FatalSignalHandler> handlers[NSIG];
std::atomic<int> kinds[NSIG];

extern "C" void DispatchFatalSignal(int signal_number, siginfo_t* info, void* context) {
  if (signal_number <= 0 || signal_number >= NSIG) return;
  const FatalSignalHandler handler = handlers[signal_number].load();
  if (handler == nullptr) return;
  const FatalSignalEvent event{static_cast<FatalSignal>(kinds[signal_number].load()),
                               signal_number, info, context};
  handler(event);
}

}  // namespace

bool InstallFatalSignalHandler(FatalSignal kind, FatalSignalHandler handler) {
  const int number = SignalNumber(kind);
  if (number == 0 || handler == nullptr) return false;
  kinds[number].store(static_cast<int>(kind));
  handlers[number].store(handler);
  struct sigaction action {};
  action.sa_sigaction = DispatchFatalSignal;
  action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESTART;
  sigemptyset(&action.sa_mask);
  return ::sigaction(number, &action, nullptr) == 0;
}

namespace {

bool HasAlternateStack() {
  stack_t current{};
  return ::sigaltstack(nullptr, &current) == 0 && (current.ss_flags & SS_DISABLE) == 0;
}

// Installs a new alternate stack for the calling thread; its memory, or
// nothing when none could be made.
void* NewAlternateStack() {
  const long minimum = ::sysconf(_SC_SIGSTKSZ);
  const std::size_t size = std::max<std::size_t>(
      kMinAlternateStack, minimum > 0 ? static_cast<std::size_t>(minimum) * 4 : 0);
  void* memory = std::malloc(size);
  if (memory == nullptr) return nullptr;
  stack_t stack{};
  stack.ss_sp = memory;
  stack.ss_size = size;
  if (::sigaltstack(&stack, nullptr) != 0) {
    std::free(memory);
    return nullptr;
  }
  return memory;
}

// Switches the calling thread's alternate stack off and frees it, when it
// is `memory` and no handler runs on it.
void DropAlternateStack(void* memory) {
  if (memory == nullptr) return;
  stack_t current{};
  if (::sigaltstack(nullptr, &current) == 0 && current.ss_sp == memory && (current.ss_flags & SS_ONSTACK) == 0) {
    stack_t off{};
    off.ss_flags = SS_DISABLE;
    ::sigaltstack(&off, nullptr);
    std::free(memory);
  }
}

// The alternate stack that this thread installed, if any. At thread end it
// switches the alternate stack off and frees it, so that short-lived threads
// leave nothing behind.
class AlternateStackOwner {
 public:
  ~AlternateStackOwner() { DropAlternateStack(memory_); }
  void Own(void* memory) { memory_ = memory; }

 private:
  void* memory_ = nullptr;
};

thread_local AlternateStackOwner alternate_stack_owner;

}  // namespace

bool InstallAlternateSignalStack() {
  if (HasAlternateStack()) return true;
  void* memory = NewAlternateStack();  // kept until the thread ends
  if (memory == nullptr) return false;
  alternate_stack_owner.Own(memory);
  return true;
}

ScopedAlternateSignalStack::ScopedAlternateSignalStack() {
  if (!HasAlternateStack()) memory_ = NewAlternateStack();
}

ScopedAlternateSignalStack::~ScopedAlternateSignalStack() { DropAlternateStack(memory_); }

void CaptureCrashContext(CapturedCrashContext& storage) {
  auto* context = reinterpret_cast<ucontext_t*>(storage.context);
  ::getcontext(context);
  storage.record.code = 0;
#if defined(__x86_64__)
  storage.record.address = reinterpret_cast<const void*>(context->uc_mcontext.gregs[REG_RIP]);
#else
  storage.record.address = __builtin_return_address(0);
#endif
}

std::uint32_t CrashProcessId() { return static_cast<std::uint32_t>(::getpid()); }

std::uint32_t CrashThreadId() { return static_cast<std::uint32_t>(::syscall(SYS_gettid)); }

void ExitProcessFromCrash(int exit_code) { ::_exit(exit_code); }

}  // namespace Zephorama::platform
