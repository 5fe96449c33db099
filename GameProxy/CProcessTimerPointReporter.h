#pragma once
// Watches, for a configured time after the game start, the processes and
// windows named in a JSON configuration and reports every appearance and
// end of one of them as a short JSON text through the proxy configuration's
// process-report callback. Processes come from the process monitor, whose
// sink this is; windows are looked for by a check thread of its own.
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "GameProxy/CWMIProcessMonitor.h"
#include "GameProxy/GameProxyCfg.h"
#include "common/StoppableWorker.h"
#include "platform/input/top_level_windows.h"

namespace Zephorama::GAMESERVER {

struct ProcessWatchEntry {
  std::string name;  // lower case
  bool end_check = false;
  bool main = false;
};

struct WindowWatchEntry {
  std::string window_class;
  std::string title;
  std::string process;
  bool end_check = false;
  bool main = false;
};

// The values of one report, in the order they are written.
struct ProcessReportFields {
  std::string process;
  std::string window_class;
  std::string window_name;
  bool main = false;
  bool created = false;
  bool process_report = false;
  std::int64_t time = 0;
};

class CProcessTimerPointReporter : public IWMIProcessMonitorNotify {
 public:
  static constexpr std::int32_t kDefaultCheckPeriodMs = 3000;
  static constexpr std::int32_t kMinCheckPeriodMs = 1000;
  static constexpr std::int32_t kDefaultWatchMinutes = 720;
  // The longest watch whose milliseconds still fit the 32-bit watch time.
  static constexpr std::int32_t kMaxWatchMinutes = 35791;

  struct Options {
    CWMIProcessMonitor::Options monitor;
    // The windows looked for; empty: the display's (none without a display).
    std::function<std::unique_ptr<platform::TopLevelWindows>()> windows;
  };

  CProcessTimerPointReporter();
  explicit CProcessTimerPointReporter(Options options);
  ~CProcessTimerPointReporter();

  bool SetProcessJsonString(const std::string& text);
  bool StartMonitor(GameProxyCfg config);

  void ProcessNotify(std::uint32_t pid, const std::string& name, bool created, bool from_snapshot,
                     bool& stop) override;
  void ProcessNotifyStatus(const std::string& text) override;

  // The report text: every value a JSON string, one pair per line.
  static std::string ReportText(const ProcessReportFields& fields);

  std::int32_t CheckPeriodMs() const;
  std::int32_t WatchTimeMs() const;
  bool Configured() const;
  std::vector<ProcessWatchEntry> ProcessWatchList() const;
  std::vector<WindowWatchEntry> WindowWatchList() const;
  // True while the check thread runs.
  bool Watching() const;

 private:
  void CheckThread(const StopToken& token);
  // True when a found window carries the end-check mark.
  bool CheckWindows(platform::TopLevelWindows& lookup);
  void Report(const ProcessReportFields& fields);
  void StopCheckThread();

  Options options_;
  GameProxyCfg config_;  // guarded by notify_lock_
  CWMIProcessMonitor monitor_;
  std::vector<ProcessWatchEntry> processes_;                 // guarded by notify_lock_
  std::map<std::uint32_t, ProcessWatchEntry> running_;       // guarded by notify_lock_
  std::vector<WindowWatchEntry> windows_;                    // guarded by notify_lock_
  std::map<std::uint64_t, WindowWatchEntry> found_windows_;  // guarded by notify_lock_
  std::string config_text_;                                  // guarded by notify_lock_
  std::int32_t check_period_ms_ = kDefaultCheckPeriodMs;     // guarded by notify_lock_
  std::int32_t watch_time_ms_ = kDefaultWatchMinutes * 60000;  // guarded by notify_lock_
  std::int32_t report_running_ = 0;                          // guarded by notify_lock_
  bool skip_end_check_ = true;                               // guarded by notify_lock_
  bool configured_ = false;                                  // guarded by notify_lock_
  mutable std::mutex notify_lock_;
  StoppableWorker check_thread_;
};

}  // namespace Zephorama::GAMESERVER
