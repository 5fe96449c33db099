#pragma once
// A log file written through the logging library. Records below the minimum
// level, at levels outside 0..5, or before the logger exists are dropped;
// nothing here throws or reports a failure to the caller.
#include <atomic>
#include <cstdarg>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/LogContext.h"

namespace spdlog {
class logger;
class formatter;
struct file_event_handlers;
}  // namespace spdlog

namespace Zephorama::GAMESERVER {

// How large a log file grows before it rolls over, and how many rolled files
// are kept beside it ("<name>.1.log" the newest, the oldest removed): a
// flood of lines costs the disk at most (rolled_files + 1) * file_bytes.
struct LogFileBound {
  std::size_t file_bytes;
  std::size_t rolled_files;
};
// 64 MiB a file, 256 MiB in all: many days of a session's usual lines.
inline constexpr LogFileBound kDefaultLogFileBound{std::size_t{64} << 20, 3};

class BaseLog {
 public:
  // Size of the Logf/LogfTag buffer, terminating zero included: longer texts are cut.
  static constexpr std::size_t kLogfBufferSize = 1280;

  BaseLog();
  virtual ~BaseLog();
  BaseLog(const BaseLog&) = delete;
  BaseLog& operator=(const BaseLog&) = delete;

  // The base form stores the minimum level and returns true; derived classes
  // then create their file logger under `name`.
  virtual bool Init(const char* file, const std::string& name, int min_level, bool async);

  // Writes the text unchanged as one record (never used as a format string).
  virtual void Log(int level, const std::string& text);

  // printf-style records; LogfTag puts "[tag] " first. Same for every logger.
  void Logf(int level, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
  void LogfTag(int level, const char* tag, const char* fmt, ...) __attribute__((format(printf, 4, 5)));

  LogContext GetContext();
  void SetContext(const LogContext& context);

  // True when a record of this level would be written: a level 0..5, at
  // least the minimum, and the logger exists.
  bool Accepts(int level) const;

  // From now on records go straight to the files on the writing thread
  // instead of through the library's worker, which may then stop: records
  // of threads still running at the end of the process are not lost.
  void WriteStraightToFiles();

 protected:
  using LoggerFactory = std::function<std::shared_ptr<spdlog::logger>()>;

  // Writes one record at levels 0..5 (no minimum-level check).
  void WriteRecord(int level, std::string_view text);

  // Creates and registers the library logger with `factory`, gives it the
  // formatter, the minimum level and the flush level, and makes it this
  // object's logger. A library error goes to the debugger output: false.
  bool InstallLogger(const std::string& name, const LoggerFactory& factory,
                     std::unique_ptr<spdlog::formatter> formatter, int min_level, int flush_level);

  // A "%v" pattern ending every record with CR LF.
  static std::unique_ptr<spdlog::formatter> MessageOnlyFormatter();

  // Log files are created with the log file mode and keep it when rotated.
  static spdlog::file_event_handlers LogFileEvents();

  // A logger appending to `path` that rolls over at `bound`.
  static std::shared_ptr<spdlog::logger> MakeRollingLogger(const std::string& name, const std::string& path,
                                                           const LogFileBound& bound, bool async);

  std::mutex context_lock_;  // also guards what derived classes keep with context_
  LogContext context_;       // guarded by context_lock_

 private:
  void FormatAndWrite(int level, const char* tag, const char* fmt, va_list args);

  std::atomic<int> min_level_{2};
  // Read by every writing thread; the loggers it pointed to stay alive in
  // owned_loggers_ so that a concurrent Init never leaves it dangling.
  std::atomic<spdlog::logger*> logger_{nullptr};
  // Held shared by a writer from reading logger_ until its record is handed
  // over, and exclusively to switch to writing straight to the files: after
  // the switch no writer is still handing a record to the library's worker,
  // which may then stop without losing it.
  std::shared_mutex handover_lock_;
  std::mutex owned_lock_;
  std::vector<std::shared_ptr<spdlog::logger>> owned_loggers_;  // guarded by owned_lock_
};

}  // namespace Zephorama::GAMESERVER
