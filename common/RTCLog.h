#pragma once
// The RTC engine's own log: "[Info ] text" records.
#include <string>

#include "common/BaseLog.h"

namespace Zephorama::GAMESERVER {

class RTCLog : public BaseLog {
 public:
  explicit RTCLog(LogFileBound bound = kDefaultLogFileBound);
  ~RTCLog() override;

  // Appends to `file`, rolling over at the bound; flushed on every record
  // but trace.
  bool Init(const char* file, const std::string& name, int min_level, bool async) override;

 private:
  const LogFileBound bound_;
};

}  // namespace Zephorama::GAMESERVER
