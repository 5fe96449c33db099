#include "common/RTCLog.h"

#include <spdlog/async.h>
#include <spdlog/sinks/basic_file_sink.h>

#include "common/RtcLineFormatter.h"

namespace Zephorama::GAMESERVER {

namespace {

constexpr int kFlushLevel = 1;

}  // namespace

RTCLog::RTCLog() = default;

RTCLog::~RTCLog() = default;

bool RTCLog::Init(const char* file, const std::string& name, int min_level, bool async) {
  BaseLog::Init(file, name, min_level, async);
  const std::string path = file == nullptr ? std::string() : std::string(file);
  const auto factory = [&]() {
    return async ? spdlog::basic_logger_mt<spdlog::async_factory>(name, path, false, LogFileEvents())
                 : spdlog::basic_logger_mt(name, path, false, LogFileEvents());
  };
  return InstallLogger(name, factory, std::make_unique<RtcLineFormatter>(), min_level, kFlushLevel);
}

}  // namespace Zephorama::GAMESERVER
