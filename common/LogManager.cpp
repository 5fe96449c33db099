#include "common/LogManager.h"

#include <spdlog/spdlog.h>

#include <exception>

#include "common/BigDataLog.h"
#include "common/RTCLog.h"
#include "common/RuntimeLog.h"
#include "platform/debug_output.h"

namespace Zephorama::GAMESERVER {

LogManager& LogManager::instance() {
  static LogManager manager;
  return manager;
}

LogManager::LogManager() = default;

LogManager::~LogManager() = default;

std::shared_ptr<BaseLog> LogManager::GetRuntimeLog() {
  std::lock_guard<std::mutex> lock(slot_lock_);
  return runtime_log_;
}

std::shared_ptr<BaseLog> LogManager::GetRTCLog() {
  std::lock_guard<std::mutex> lock(slot_lock_);
  return rtc_log_;
}

std::shared_ptr<BaseLog> LogManager::GetBigDataLog() {
  std::lock_guard<std::mutex> lock(slot_lock_);
  return big_data_log_;
}

template <class LogType>
bool LogManager::InitSlot(std::shared_ptr<BaseLog>& slot, const std::string& path, const std::string& name,
                          int min_level) {
  std::shared_ptr<BaseLog> log;
  {
    std::lock_guard<std::mutex> lock(slot_lock_);
    if (!slot) slot = std::make_shared<LogType>();
    log = slot;
  }
  return log->Init(path.c_str(), name, min_level, true);
}

bool LogManager::InitRuntimeLog(const std::string& path) {
  return InitSlot<RuntimeLog>(runtime_log_, path, "runtime", 0);
}

bool LogManager::InitRTCLog(const std::string& path) { return InitSlot<RTCLog>(rtc_log_, path, "rtc", 0); }

bool LogManager::InitBigDataLog(const std::string& path) {
  return InitSlot<BigDataLog>(big_data_log_, path, "bigdata", 2);
}

void LogManager::Shutdown() {
  try {
    // Queues a flush behind every pending record (trace records are not
    // flushed as they are written); stopping the worker then drains the queue.
    spdlog::apply_all([](const std::shared_ptr<spdlog::logger>& logger) { logger->flush(); });
  } catch (const std::exception& error) {
    platform::OutputDebugLine(error.what());
  }
  try {
    spdlog::shutdown();
  } catch (const std::exception& error) {
    platform::OutputDebugLine(error.what());
  }
}

}  // namespace Zephorama::GAMESERVER
