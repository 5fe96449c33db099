/*
 * Routes fatal signals, terminate, failed allocation and X server loss through static entry points
 * into HandleFatalEvent, which finds the installed object through a global pointer. ReportCrash
 * then lets one thread through, fills crash_state_, restores the host and writes the record, and
 * the process exits. Install must run first: without an installed object a fatal event just ends
 * the process. Without a mapped block there is neither a record nor a wait.
 */
#include "main/CCrashHandler.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>
#include <thread>

#include "common/CrashRecord.h"
#include "common/LogLevel.h"
#include "common/LogMessage.h"
#include "common/ProcessEnd.h"
#include "platform/host_restore.h"

namespace Zephorama::GAMESERVER {

namespace {

namespace zp = platform;

// Signal, terminate and new handlers are plain functions that carry no object, so they reach it
// through this pointer. Nothing sets it back to null, so the installed object must live as long as
// the process.
std::atomic<CCrashHandler*> installed_handler{nullptr};

std::uint32_t ReadWaitSetting() {
  const char* text = std::getenv("ZEB_CRASH_WAIT_MS");
  if (text == nullptr || *text == '\0') return CCrashHandler::kDefaultWaitMs;
  char* end = nullptr;
  const unsigned long value = std::strtoul(text, &end, 10);
  // Text that is not wholly a number, such as "12x", and values over 32 bits fall back to the
  // default. "0" is accepted and means no wait.
  if (*end != '\0' || value > 0xFFFFFFFFul) return CCrashHandler::kDefaultWaitMs;
  return static_cast<std::uint32_t>(value);
}

// Parks a thread that must not return into the code that failed while another thread is reporting.
[[noreturn]] void WaitUntilProcessEnds() {
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

}  // namespace

void CCrashHandler::Install(const std::string& text, std::int64_t container_id) {
  const std::string name = CrashBlockName(container_id);
  installed_handler.store(this);
  text_ = text;
  container_id_ = container_id;
  wait_ms_ = ReadWaitSetting();
  // The pointer, text, id and wait are set before any handler goes in, so an event from here on
  // finds them ready. The block opens last; an event before that ends the process without a
  // record.
  SetProcessExceptionHandlers(0);
  SetThreadExceptionHandlers(0);
  OpenCollectorBlock(name);
}

void CCrashHandler::OpenCollectorBlock(const std::string& name) {
  std::optional<zp::SharedMemoryMapping> block = zp::OpenSharedMemory(name);
  if (block && block->size() >= kCrashRecordSize) {
    view_ = std::move(*block);
    ZEB_LOG(2) << "Ready to handle exception";
    return;
  }
  // A block too small for a record is unmapped as it goes.
  ZEB_LOG(4) << "CAN NOT handle exception!!!";
}

// A selection of 0x80 picks only the abort handler. Both 0 and 0x2000 pick everything, since
// neither has a bit under kSelectAllMask.
bool CCrashHandler::Selected(std::uint32_t selection, std::uint32_t bit) {
  return (selection & kSelectAllMask) == 0 || (selection & bit) != 0;
}

int CCrashHandler::SetProcessExceptionHandlers(std::uint32_t selection) {
  // Uncaught exceptions and pure virtual calls end in terminate, which the
  // per-thread installer covers; this runtime has no invalid-parameter hook.
  if (Selected(selection, kSelectNewHandler)) {
    previous_new_handler_ = std::set_new_handler(&CCrashHandler::OnAllocationFailure);
  }
  if (Selected(selection, kSelectAbort)) {
    zp::InstallFatalSignalHandler(zp::FatalSignal::kAbort, &CCrashHandler::OnAbortSignal);
  }
  if (Selected(selection, kSelectInterrupt)) {
    zp::InstallFatalSignalHandler(zp::FatalSignal::kInterrupt, &CCrashHandler::OnInterruptSignal);
  }
  return 0;
}

int CCrashHandler::SetThreadExceptionHandlers(std::uint32_t selection) {
  const std::uint32_t thread_id = zp::CrashThreadId();
  std::lock_guard<std::mutex> guard(thread_table_lock_);
  // A thread is set up once: a second call changes nothing, even with a different selection.
  if (thread_table_.count(thread_id) != 0) return 1;
  // A signal stack belongs to one thread, so each thread has to make this call itself. Without it
  // a handler has no room to run after a stack overflow.
  zp::InstallAlternateSignalStack();
  std::terminate_handler previous = nullptr;
  if (Selected(selection, kSelectTerminate)) {
    previous = std::set_terminate(&CCrashHandler::OnTerminateCall);
  }
  if (Selected(selection, kSelectFloatingPoint)) {
    zp::InstallFatalSignalHandler(zp::FatalSignal::kFloatingPoint,
                                  &CCrashHandler::OnFloatingPointSignal);
  }
  if (Selected(selection, kSelectIllegal)) {
    zp::InstallFatalSignalHandler(zp::FatalSignal::kIllegalInstruction,
                                  &CCrashHandler::OnIllegalInstructionSignal);
  }
  if (Selected(selection, kSelectSegmentation)) {
    zp::InstallFatalSignalHandler(zp::FatalSignal::kSegmentation,
                                  &CCrashHandler::OnSegmentationSignal);
    zp::InstallFatalSignalHandler(zp::FatalSignal::kBus, &CCrashHandler::OnSegmentationSignal);
  }
  // The entry is made even when terminate was not selected, with null as the previous handler,
  // because its presence marks the thread as set up. As set_terminate is process-wide, the
  // previous handler of a later thread can be OnTerminateCall itself.
  thread_table_[thread_id] = previous;
  return 0;
}

void CCrashHandler::OnTerminateCall() { HandleFatalEvent(nullptr); }

void CCrashHandler::OnAllocationFailure() { HandleFatalEvent(nullptr); }

void CCrashHandler::OnAbortSignal(const zp::FatalSignalEvent&) { HandleFatalEvent(nullptr); }

void CCrashHandler::OnFloatingPointSignal(const zp::FatalSignalEvent& event) {
  // This pair may live on the stack because HandleFatalEvent never returns, so its address stays
  // valid throughout the collector's wait.
  const ExceptionPointers pointers{event.info, event.context};
  HandleFatalEvent(&pointers);
}

// The event's own details are not passed on; null makes ReportCrash capture a context itself.
void CCrashHandler::OnIllegalInstructionSignal(const zp::FatalSignalEvent&) {
  HandleFatalEvent(nullptr);
}

void CCrashHandler::OnInterruptSignal(const zp::FatalSignalEvent&) { HandleFatalEvent(nullptr); }

void CCrashHandler::OnSegmentationSignal(const zp::FatalSignalEvent& event) {
  const ExceptionPointers pointers{event.info, event.context};
  HandleFatalEvent(&pointers);
}

void CCrashHandler::OnXServerLoss(const char* display_name) {
  static std::atomic_flag told = ATOMIC_FLAG_INIT;
  if (told.test_and_set()) WaitUntilProcessEnds();
  ZEB_LOG(loglevel::kError) << "[CCrashHandler] the X server went away: display " << display_name;
  // Written out now because the report that follows may hold the process for the whole collector's
  // wait.
  FlushLogsBeforeEnd();
  HandleFatalEvent(nullptr);
}

void CCrashHandler::HandleFatalEvent(const ExceptionPointers* pointers) {
  CCrashHandler* handler = installed_handler.load();
  if (handler != nullptr) handler->ReportCrash(pointers);
  // Reached when no handler is installed or once ReportCrash has finished its wait. A second
  // thread with a fatal event stays parked in ReportCrash, so it cannot cut that wait short.
  zp::ExitProcessFromCrash(1);
}

void CCrashHandler::ReportCrash(const ExceptionPointers* pointers) {
  // One report per process: a second fatal event waits here for the end.
  if (reporting_.test_and_set()) WaitUntilProcessEnds();
  // Built pointers live in this frame, which stays alive during the wait.
  zp::CapturedCrashContext captured;
  ExceptionPointers built{nullptr, nullptr};
  if (pointers == nullptr) {
    zp::CaptureCrashContext(captured);
    built = ExceptionPointers{&captured.record, captured.context};
    pointers = &built;
  }
  crash_state_.process_id = zp::CrashProcessId();
  crash_state_.thread_id = zp::CrashThreadId();
  crash_state_.pointers = pointers;
  // The host gets back what the agent changed for its time before the
  // collector's wait, which may last an hour (each part waits a moment for
  // its X server to confirm).
  zp::RestoreHostAtCrash();
  WriteCrashRecord();
}

void CCrashHandler::WriteCrashRecord() {
  if (!view_.IsMapped()) return;
  unsigned char* block = view_.bytes();
  // The block is only known to hold kCrashRecordSize bytes, so the clearing stops at the mapping's
  // end if that comes before kCrashClearedSize.
  std::memset(block, 0, std::min(view_.size(), kCrashClearedSize));
  // The field is 32 bits wide: a 64-bit process stores the address's low half.
  const auto pointers =
      static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(crash_state_.pointers));
  EncodeCrashRecord(crash_state_.process_id, crash_state_.thread_id, pointers, container_id_,
                    text_.c_str(), text_.size(), block);
  // The record carries the address of the pointer pair, not its contents, so the process has to
  // stay alive while the collector reads them. The block stays mapped until the wait is over.
  std::this_thread::sleep_for(std::chrono::milliseconds(wait_ms_));
  view_.Reset();
}

}  // namespace Zephorama::GAMESERVER
