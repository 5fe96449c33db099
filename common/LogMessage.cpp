/*
 * Gathers the parts of a log line in a string stream and passes the text to the logger from the
 * destructor, after the last insertion.
 */
#include "common/LogMessage.h"

#include <utility>

namespace Zephorama::GAMESERVER {

LogMessage::LogMessage(std::shared_ptr<BaseLog> log, int level) : level_(level), log_(std::move(log)) {}

LogMessage::~LogMessage() {
  if (!log_) return;
  try {
    log_->Log(level_, stream_.str());
  } catch (...) {
    // A log line never ends the program.
  }
}

LogLineTarget RuntimeLogLine(int level) {
  std::shared_ptr<BaseLog> log = LogManager::instance().GetRuntimeLog();
  if (log && !log->Accepts(level)) log.reset();
  return LogLineTarget{std::move(log), level};
}

std::ostringstream& LogMessage::stream() { return stream_; }

// Manipulators such as std::endl are function templates; the generic operator<< cannot deduce
// their type.
LogMessage& LogMessage::operator<<(std::ostream& (*manip)(std::ostream&)) {
  manip(stream_);
  return *this;
}

}  // namespace Zephorama::GAMESERVER
