#pragma once
// One stream-style log line: the parts are inserted into the stream and the
// line is written to its logger when the object ends, normally at the end of
// the full expression: ZEB_LOG(2) << "[Class::Method] text " << n;
#include <memory>
#include <ostream>
#include <sstream>

#include "common/BaseLog.h"
#include "common/LogManager.h"

namespace Zephorama::GAMESERVER {

class LogMessage {
 public:
  // `log` may be empty (the logger does not exist yet): the line is dropped.
  LogMessage(std::shared_ptr<BaseLog> log, int level);
  virtual ~LogMessage();

  LogMessage(const LogMessage&) = delete;
  LogMessage& operator=(const LogMessage&) = delete;

  std::ostringstream& stream();

  template <class T>
  LogMessage& operator<<(const T& value) {
    stream_ << value;
    return *this;
  }

  LogMessage& operator<<(std::ostream& (*manip)(std::ostream&));

 private:
  std::ostringstream stream_;
  int level_;
  std::shared_ptr<BaseLog> log_;
};

}  // namespace Zephorama::GAMESERVER

#define ZEB_LOG(level)                                                                         \
  ::Zephorama::GAMESERVER::LogMessage(::Zephorama::GAMESERVER::LogManager::instance().GetRuntimeLog(), \
                                      (level))
