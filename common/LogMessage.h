#pragma once
// One stream-style log line: the parts are inserted into the stream and the
// line is written to its logger when the object ends, normally at the end of
// the full expression: ZEB_LOG(2) << "[Class::Method] text " << n;
// ZEB_LOG checks the level first: below the runtime log's level (or before
// the log exists) the parts after it are not even evaluated.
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

// The runtime log and the level of one ZEB_LOG line; `log` is empty when the
// line would be dropped.
struct LogLineTarget {
  std::shared_ptr<BaseLog> log;
  int level;
};
LogLineTarget RuntimeLogLine(int level);

}  // namespace Zephorama::GAMESERVER

// A loop that runs its body once, or never when the line would be dropped; a
// loop rather than an if, so that an else after the macro's statement still
// binds to the caller's own if.
#define ZEB_LOG(line_level)                                                             \
  for (::Zephorama::GAMESERVER::LogLineTarget zeb_log_line_ =                           \
           ::Zephorama::GAMESERVER::RuntimeLogLine(line_level);                         \
       zeb_log_line_.log; zeb_log_line_.log.reset())                                    \
  ::Zephorama::GAMESERVER::LogMessage(zeb_log_line_.log, zeb_log_line_.level)
