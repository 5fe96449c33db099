#pragma once
// The main diagnostic log: every record is a runtime line carrying the time,
// level, module name, thread, context ids and the process's nonce.
#include <atomic>
#include <string>

#include "common/BaseLog.h"

namespace Zephorama::GAMESERVER {

class RuntimeLog : public BaseLog {
 public:
  explicit RuntimeLog(LogFileBound bound = kDefaultLogFileBound);
  ~RuntimeLog() override;

  // Appends to `file`, rolling over at the bound; flushed on every record
  // but trace.
  bool Init(const char* file, const std::string& name, int min_level, bool async) override;

  // Builds the runtime line from the text and writes it.
  void Log(int level, const std::string& text) override;

  // The MN field of every line ("zeb-x86"; names containing "zebdog" select the short form).
  void SetModuleName(const std::string& name);

 private:
  const LogFileBound bound_;
  std::string module_name_;  // guarded by context_lock_
  std::atomic<int> nonce_{0};
};

}  // namespace Zephorama::GAMESERVER
