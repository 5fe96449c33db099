#pragma once
// Turns every fatal event of the agent into one sequence: the crash record is
// written into the shared block that an outside collector created, the
// process stays alive for the collector's wait (one hour by default), then it
// ends with exit code 1. Fatal events: terminate (uncaught exceptions and
// pure virtual calls included), allocation failure, SIGABRT, SIGFPE, SIGILL,
// SIGINT, SIGSEGV and SIGBUS (a bad memory access, as SIGSEGV), and the loss
// of the X server. SIGTERM is the normal stop request here and is left to
// the console-close path.
#include <atomic>
#include <cstdint>
#include <exception>
#include <map>
#include <mutex>
#include <string>

#include "platform/crash_signals.h"
#include "platform/shared_memory.h"

namespace Zephorama::GAMESERVER {

class CCrashHandler {
 public:
  // Selection bits of the installers; a word without any bit under
  // kSelectAllMask selects everything.
  static constexpr std::uint32_t kSelectAllMask = 0x1fff;
  static constexpr std::uint32_t kSelectTerminate = 0x2;      // per thread
  static constexpr std::uint32_t kSelectNewHandler = 0x10;    // process-wide
  static constexpr std::uint32_t kSelectAbort = 0x80;         // process-wide
  static constexpr std::uint32_t kSelectFloatingPoint = 0x100;  // per thread
  static constexpr std::uint32_t kSelectIllegal = 0x200;        // per thread
  static constexpr std::uint32_t kSelectInterrupt = 0x400;      // process-wide
  static constexpr std::uint32_t kSelectSegmentation = 0x800;   // per thread

  // The collector's wait after a record was written. The environment
  // variable ZEB_CRASH_WAIT_MS, read at installation, overrides it.
  static constexpr std::uint32_t kDefaultWaitMs = 3600000;

  CCrashHandler() = default;
  ~CCrashHandler() = default;  // uninstalls nothing

  CCrashHandler(const CCrashHandler&) = delete;
  CCrashHandler& operator=(const CCrashHandler&) = delete;

  // Makes this the process's crash handler, installs every handler (the
  // per-thread part for the calling thread) and opens the collector's block.
  void Install(const std::string& text, std::int64_t container_id);

  // Returns 0.
  int SetProcessExceptionHandlers(std::uint32_t selection);

  // The X server of a display went away: one error line names the display,
  // the log is written out, and the crash road follows (a record for the
  // collector, its wait, exit code 1). Threads that notice it later wait for
  // the end.
  [[noreturn]] static void OnXServerLoss(const char* display_name);

  // Gives the calling thread an alternate signal stack and installs the
  // handlers that the original runtime keeps per thread (here they are
  // process-wide). 1 when the thread was already set up, 0 otherwise.
  int SetThreadExceptionHandlers(std::uint32_t selection);

 private:
  // The pair that the record's pointer field names: what was wrong and the
  // processor context at that point.
  struct ExceptionPointers {
    const void* exception_record;
    const void* context;
  };

  static void OnTerminateCall();
  static void OnAllocationFailure();
  static void OnAbortSignal(const platform::FatalSignalEvent& event);
  static void OnFloatingPointSignal(const platform::FatalSignalEvent& event);
  static void OnIllegalInstructionSignal(const platform::FatalSignalEvent& event);
  static void OnInterruptSignal(const platform::FatalSignalEvent& event);
  static void OnSegmentationSignal(const platform::FatalSignalEvent& event);

  // Reports with the given pointers (null: built here) and ends the process.
  [[noreturn]] static void HandleFatalEvent(const ExceptionPointers* pointers);
  static bool Selected(std::uint32_t selection, std::uint32_t bit);

  void OpenCollectorBlock(const std::string& name);
  void ReportCrash(const ExceptionPointers* pointers);
  void WriteCrashRecord();

  std::mutex thread_table_lock_;
  std::map<std::uint32_t, std::terminate_handler> thread_table_;  // guarded by thread_table_lock_; thread id -> previous
  std::new_handler previous_new_handler_ = nullptr;
  std::int64_t container_id_ = 0;
  std::string text_;
  std::uint32_t wait_ms_ = kDefaultWaitMs;
  platform::SharedMemoryMapping view_;

  // What the report step copies: who crashed and where the pointers are.
  struct CrashState {
    std::uint32_t process_id = 0;
    std::uint32_t thread_id = 0;
    const ExceptionPointers* pointers = nullptr;
  } crash_state_;
  std::atomic_flag reporting_ = ATOMIC_FLAG_INIT;
};

}  // namespace Zephorama::GAMESERVER
