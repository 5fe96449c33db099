/*
 * Composes complete log lines and passes them to the logger that Init installs. Log drops unwanted
 * levels first, then copies the shared context and module name, and hands the finished line to
 * WriteRecord.
 */
#include "common/RuntimeLog.h"

#include <spdlog/formatter.h>
#include <spdlog/logger.h>

#include <mutex>

#include "common/LogFormat.h"
#include "platform/thread_id.h"

namespace Zephorama::GAMESERVER {

namespace {

constexpr int kFlushLevel = 1;

}  // namespace

RuntimeLog::RuntimeLog(LogFileBound bound) : bound_(bound) {}

RuntimeLog::~RuntimeLog() = default;

bool RuntimeLog::Init(const char* file, const std::string& name, int min_level, bool async) {
  BaseLog::Init(file, name, min_level, async);
  const std::string path = file == nullptr ? std::string() : std::string(file);
  const auto factory = [&]() { return MakeRollingLogger(name, path, bound_, async); };
  if (!InstallLogger(name, factory, MessageOnlyFormatter(), min_level, kFlushLevel)) return false;
  // Reached only once the logger is installed; a failed Init leaves the earlier nonce, which is 0
  // at first.
  nonce_.store(DrawLogNonce());
  return true;
}

void RuntimeLog::Log(int level, const std::string& text) {
  if (level < 0 || level > 5 || !Accepts(level)) return;
  LogContext context;
  std::string module_name;
  {
    std::lock_guard<std::mutex> lock(context_lock_);
    context = context_;
    module_name = module_name_;
  }
  WriteRecord(level, FormatRuntimeLine(FormatLogTime(), level, module_name, platform::CurrentThreadId(),
                                       context, nonce_.load(), text));
}

void RuntimeLog::SetModuleName(const std::string& name) {
  std::lock_guard<std::mutex> lock(context_lock_);
  module_name_ = name;
}

}  // namespace Zephorama::GAMESERVER
