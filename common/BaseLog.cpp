#include "common/BaseLog.h"

#include <spdlog/async.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <exception>

#include "platform/crash_signals.h"
#include "platform/debug_output.h"
#include "platform/log_file_mode.h"

namespace Zephorama::GAMESERVER {

namespace {

spdlog::level::level_enum ToLibraryLevel(int level) {
  return static_cast<spdlog::level::level_enum>(std::clamp(level, 0, 6));
}

// Creates the library's worker pool for asynchronous loggers (the sizes the
// library would choose itself) unless one exists, so that its thread starts
// with an alternate signal stack like every other thread of ours. Done under
// the library's own pool lock, which its asynchronous factory takes too.
void EnsureLogWorkerPool() {
  auto& registry = spdlog::details::registry::instance();
  std::lock_guard<std::recursive_mutex> lock(registry.tp_mutex());
  if (registry.get_tp()) return;
  registry.set_tp(std::make_shared<spdlog::details::thread_pool>(
      spdlog::details::default_async_q_size, 1,
      [] { platform::InstallAlternateSignalStack(); }));
}

}  // namespace

BaseLog::BaseLog() = default;

BaseLog::~BaseLog() = default;

bool BaseLog::Init(const char* /*file*/, const std::string& /*name*/, int min_level, bool /*async*/) {
  min_level_.store(min_level);
  return true;
}

void BaseLog::Log(int level, const std::string& text) {
  if (!Accepts(level)) return;
  WriteRecord(level, text);
}

void BaseLog::Logf(int level, const char* fmt, ...) {
  if (!Accepts(level)) return;
  va_list args;
  va_start(args, fmt);
  FormatAndWrite(level, nullptr, fmt, args);
  va_end(args);
}

void BaseLog::LogfTag(int level, const char* tag, const char* fmt, ...) {
  if (!Accepts(level)) return;
  va_list args;
  va_start(args, fmt);
  FormatAndWrite(level, tag == nullptr ? "" : tag, fmt, args);
  va_end(args);
}

// A text longer than the buffer is cut at 1279 bytes (vsnprintf truncation).
void BaseLog::FormatAndWrite(int level, const char* tag, const char* fmt, va_list args) {
  char buffer[kLogfBufferSize] = {};
  std::size_t used = 0;
  if (tag != nullptr) {
    const int written = std::snprintf(buffer, sizeof(buffer), "[%s] ", tag);
    used = written < 0 ? 0 : std::min<std::size_t>(static_cast<std::size_t>(written), sizeof(buffer) - 1);
  }
  if (fmt != nullptr) std::vsnprintf(buffer + used, sizeof(buffer) - used, fmt, args);
  WriteRecord(level, buffer);
}

LogContext BaseLog::GetContext() {
  std::lock_guard<std::mutex> lock(context_lock_);
  return context_;
}

void BaseLog::SetContext(const LogContext& context) {
  std::lock_guard<std::mutex> lock(context_lock_);
  context_ = context;
}

bool BaseLog::Accepts(int level) const {
  return level >= 0 && level <= 5 && level >= min_level_.load(std::memory_order_relaxed) &&
         logger_.load(std::memory_order_acquire) != nullptr;
}

void BaseLog::WriteRecord(int level, std::string_view text) {
  if (level < 0 || level > 5) return;
  std::shared_lock<std::shared_mutex> handover(handover_lock_);
  spdlog::logger* logger = logger_.load(std::memory_order_acquire);
  if (logger == nullptr) return;
  try {
    logger->log(ToLibraryLevel(level), spdlog::string_view_t(text.data(), text.size()));
  } catch (const std::exception& error) {
    platform::OutputDebugLine(error.what());
  } catch (...) {
  }
}

bool BaseLog::InstallLogger(const std::string& name, const LoggerFactory& factory,
                            std::unique_ptr<spdlog::formatter> formatter, int min_level, int flush_level) {
  try {
    // Checked before the factory runs: opening a rotating file can rotate it,
    // which must not happen to a file another logger of this name is writing.
    if (spdlog::get(name)) {
      platform::OutputDebugLine("logger with name '" + name + "' already exists");
      return false;
    }
    EnsureLogWorkerPool();
    std::shared_ptr<spdlog::logger> logger = factory();
    logger->set_error_handler([](const std::string& message) { platform::OutputDebugLine(message); });
    logger->set_formatter(std::move(formatter));
    logger->set_level(ToLibraryLevel(min_level));
    logger->flush_on(ToLibraryLevel(flush_level));
    std::lock_guard<std::mutex> lock(owned_lock_);
    owned_loggers_.push_back(logger);
    logger_.store(logger.get(), std::memory_order_release);
    return true;
  } catch (const std::exception& error) {
    platform::OutputDebugLine(error.what());
  } catch (...) {
    platform::OutputDebugLine("unknown error while creating logger '" + name + "'");
  }
  return false;
}

void BaseLog::WriteStraightToFiles() {
  try {
    std::lock_guard<std::mutex> lock(owned_lock_);
    spdlog::logger* current = logger_.load(std::memory_order_acquire);
    if (current == nullptr || dynamic_cast<spdlog::async_logger*>(current) == nullptr) return;
    // The sinks are shared and lock themselves; they keep their formatters.
    auto direct = std::make_shared<spdlog::logger>(current->name(), current->sinks().begin(), current->sinks().end());
    direct->set_error_handler([](const std::string& message) { platform::OutputDebugLine(message); });
    direct->set_level(current->level());
    // Nothing flushes these records later, and the process may end at once.
    direct->flush_on(spdlog::level::trace);
    owned_loggers_.push_back(direct);
    std::unique_lock<std::shared_mutex> handover(handover_lock_);
    logger_.store(direct.get(), std::memory_order_release);
  } catch (const std::exception& error) {
    platform::OutputDebugLine(error.what());
  }
}

spdlog::file_event_handlers BaseLog::LogFileEvents() {
  spdlog::file_event_handlers events;
  events.before_open = [](const spdlog::filename_t& path) { platform::CreateLogFile(path); };
  events.after_open = [](const spdlog::filename_t&, std::FILE* file) { platform::RestrictToLogFileMode(file); };
  return events;
}

std::shared_ptr<spdlog::logger> BaseLog::MakeRollingLogger(const std::string& name, const std::string& path,
                                                           const LogFileBound& bound, bool async) {
  // An existing file is appended to, not rolled, when the logger opens it.
  constexpr bool kRollOnOpen = false;
  return async ? spdlog::rotating_logger_mt<spdlog::async_factory>(name, path, bound.file_bytes, bound.rolled_files,
                                                                   kRollOnOpen, LogFileEvents())
               : spdlog::rotating_logger_mt(name, path, bound.file_bytes, bound.rolled_files, kRollOnOpen,
                                            LogFileEvents());
}

std::unique_ptr<spdlog::formatter> BaseLog::MessageOnlyFormatter() {
  return std::make_unique<spdlog::pattern_formatter>("%v", spdlog::pattern_time_type::local, "\r\n");
}

}  // namespace Zephorama::GAMESERVER
