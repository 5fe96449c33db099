#include "common/LogManager.h"

#include <spdlog/async.h>
#include <spdlog/spdlog.h>

#include <chrono>
#include <exception>
#include <thread>

#include "common/BigDataLog.h"
#include "common/RTCLog.h"
#include "common/RuntimeLog.h"
#include "platform/debug_output.h"

namespace Zephorama::GAMESERVER {

namespace {

constexpr std::chrono::milliseconds kDrainWait{2000};

// Waits, at most `limit`, until the library's worker has taken every queued
// record.
void WaitForLogWorker(std::chrono::milliseconds limit) {
  const std::shared_ptr<spdlog::details::thread_pool> pool = spdlog::thread_pool();
  if (!pool) return;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (pool->queue_size() > 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

}  // namespace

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
  std::shared_ptr<BaseLog> logs[3];
  {
    std::lock_guard<std::mutex> lock(slot_lock_);
    logs[0] = runtime_log_;
    logs[1] = rtc_log_;
    logs[2] = big_data_log_;
  }
  try {
    // Queues a flush behind every pending record (trace records are not
    // flushed as they are written).
    spdlog::apply_all([](const std::shared_ptr<spdlog::logger>& logger) { logger->flush(); });
  } catch (const std::exception& error) {
    platform::OutputDebugLine(error.what());
  }
  // Threads of ours may still write: once the queue is written out, their
  // records go straight to the files, and the worker stops last.
  WaitForLogWorker(kDrainWait);
  for (const auto& log : logs) {
    if (log) log->WriteStraightToFiles();
  }
  try {
    spdlog::shutdown();
  } catch (const std::exception& error) {
    platform::OutputDebugLine(error.what());
  }
}

}  // namespace Zephorama::GAMESERVER
