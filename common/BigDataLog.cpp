/*
 * Sets up a size-rotated logger on top of BaseLog, which does the writing: Init stores the minimum
 * level, then gives InstallLogger a factory that opens the file.
 */
#include "common/BigDataLog.h"

#include <spdlog/async.h>
#include <spdlog/sinks/rotating_file_sink.h>

namespace Zephorama::GAMESERVER {

namespace {

constexpr int kFlushLevel = 0;

}  // namespace

BigDataLog::BigDataLog() = default;

BigDataLog::~BigDataLog() = default;

bool BigDataLog::Init(const char* file, const std::string& name, int min_level, bool async) {
  BaseLog::Init(file, name, min_level, async);
  // A std::string must not be built from a null pointer, so a null file becomes an empty path.
  const std::string path = file == nullptr ? std::string() : std::string(file);
  // Capturing by reference works because InstallLogger runs the factory before it returns.
  const auto factory = [&]() {
    return async ? spdlog::rotating_logger_mt<spdlog::async_factory>(name, path, kMaxFileSize, kMaxFiles, false,
                                                                     LogFileEvents())
                 : spdlog::rotating_logger_mt(name, path, kMaxFileSize, kMaxFiles, true, LogFileEvents());
  };
  return InstallLogger(name, factory, MessageOnlyFormatter(), min_level, kFlushLevel);
}

void BigDataLog::Log(int level, const std::string& text) { BaseLog::Log(level, text); }

}  // namespace Zephorama::GAMESERVER
