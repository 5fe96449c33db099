#pragma once
// Tells a sink about every process of the host: first the ones that run at
// the start, then every process that starts or ends. Linux offers no
// unprivileged process-event subscription, so the process table (/proc) is
// read once a second and compared with the pid -> name map of the last
// look; a process that lives shorter than that may be missed, as with the
// one-second event poll it stands in for.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "GameProxy/IWMIProcessMonitorNotify.h"
#include "common/StoppableWorker.h"
#include "platform/process_snapshot.h"

namespace Zephorama::GAMESERVER {

class CWMIProcessMonitor {
 public:
  // The processes of the host now; nothing when the table cannot be read.
  using ProcessTable = std::function<std::optional<std::vector<platform::ProcessEntry>>()>;

  struct Options {
    ProcessTable table;  // empty: /proc
    std::chrono::milliseconds poll_period{1000};
  };

  CWMIProcessMonitor();
  explicit CWMIProcessMonitor(Options options);
  ~CWMIProcessMonitor();

  CWMIProcessMonitor(const CWMIProcessMonitor&) = delete;
  CWMIProcessMonitor& operator=(const CWMIProcessMonitor&) = delete;

  void SetSink(IWMIProcessMonitorNotify* sink) { sink_ = sink; }
  // Stops a running watch, tells the sink about the running processes on
  // this thread and starts watching unless the sink asked to stop. Always true.
  bool Start();
  void Stop();
  bool Watching() const;

  static std::optional<std::vector<platform::ProcessEntry>> ReadProcTable();

 private:
  using PidNames = std::map<int, std::string>;
  enum class ProcessChange { kRunningAtStart, kStarted, kEnded };

  void Watch(const StopToken& token);
  static PidNames Running(const std::vector<platform::ProcessEntry>& table);
  void Status(const std::string& text);
  // false when the sink asked to stop.
  bool Notify(int pid, const std::string& name, ProcessChange change);

  Options options_;
  IWMIProcessMonitorNotify* sink_ = nullptr;
  std::mutex life_lock_;  // orders Start and Stop
  // No lock: reset under life_lock_ while no watcher runs, then the
  // watcher's alone.
  PidNames known_;
  bool baseline_pending_ = false;
  StoppableWorker watcher_;
};

}  // namespace Zephorama::GAMESERVER
