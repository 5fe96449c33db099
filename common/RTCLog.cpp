/*
 * Sets up a log whose records pass through RtcLineFormatter, by giving InstallLogger a factory for
 * the rolling file logger, the formatter and the flush level.
 */
#include "common/RTCLog.h"

#include <spdlog/formatter.h>
#include <spdlog/logger.h>

#include "common/RtcLineFormatter.h"

namespace Zephorama::GAMESERVER {

namespace {

constexpr int kFlushLevel = 1;

}  // namespace

RTCLog::RTCLog(LogFileBound bound) : bound_(bound) {}

RTCLog::~RTCLog() = default;

bool RTCLog::Init(const char* file, const std::string& name, int min_level, bool async) {
  BaseLog::Init(file, name, min_level, async);
  // std::string cannot be built from a null pointer, so a null file becomes an empty path.
  const std::string path = file == nullptr ? std::string() : std::string(file);
  const auto factory = [&]() { return MakeRollingLogger(name, path, bound_, async); };
  return InstallLogger(name, factory, std::make_unique<RtcLineFormatter>(), min_level, kFlushLevel);
}

}  // namespace Zephorama::GAMESERVER
