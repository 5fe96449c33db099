#pragma once
// The RTC engine's own log: "[Info ] text" records.
#include <string>

#include "common/BaseLog.h"

namespace Zephorama::GAMESERVER {

class RTCLog : public BaseLog {
 public:
  RTCLog();
  ~RTCLog() override;

  // Basic file sink appending to `file`, flushed on every record but trace.
  bool Init(const char* file, const std::string& name, int min_level, bool async) override;
};

}  // namespace Zephorama::GAMESERVER
