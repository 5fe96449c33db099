#pragma once
// The process-wide holder of the runtime, RTC and big-data loggers. Each is
// created by its Init call and kept until the process ends.
#include <memory>
#include <mutex>
#include <string>

#include "common/BaseLog.h"

namespace Zephorama::GAMESERVER {

class LogManager {
 public:
  static LogManager& instance();

  // Empty until the matching Init call has created the logger.
  std::shared_ptr<BaseLog> GetRuntimeLog();
  std::shared_ptr<BaseLog> GetRTCLog();
  std::shared_ptr<BaseLog> GetBigDataLog();

  // Create the logger when missing, then initialise it (asynchronous, logger
  // names "runtime", "rtc", "bigdata"). A second call fails: the name is taken.
  bool InitRuntimeLog(const std::string& path);
  bool InitRTCLog(const std::string& path);
  bool InitBigDataLog(const std::string& path);

  // Writes out everything queued and stops the logging library's worker;
  // later records are written straight to the files by their own threads.
  void Shutdown();

  virtual ~LogManager();

  LogManager(const LogManager&) = delete;
  LogManager& operator=(const LogManager&) = delete;

 private:
  LogManager();

  template <class LogType>
  bool InitSlot(std::shared_ptr<BaseLog>& slot, const std::string& path, const std::string& name,
                int min_level);

  std::mutex slot_lock_;
  std::shared_ptr<BaseLog> big_data_log_;  // guarded by slot_lock_
  std::shared_ptr<BaseLog> runtime_log_;   // guarded by slot_lock_
  std::shared_ptr<BaseLog> rtc_log_;       // guarded by slot_lock_
};

}  // namespace Zephorama::GAMESERVER
