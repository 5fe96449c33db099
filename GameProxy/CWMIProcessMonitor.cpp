/*
 * Turns the differences between two looks at the process table into start and end calls on the
 * sink. Start takes the first look and reports it on the caller's thread, then hands the
 * pid-to-name map to the watcher thread. There Watch compares each later table with that map and
 * replaces it. Notify sends every kind of change through the sink's one call and turns the sink's
 * stop flag into a return value.
 */
#include "GameProxy/CWMIProcessMonitor.h"

#include <cerrno>
#include <cstdio>
#include <dirent.h>

namespace Zephorama::GAMESERVER {

namespace {

constexpr const char* kCreateNeedExit = "wmi_monitor_create_function  need proc exit";
constexpr const char* kCreateWaitExit = "wmi_monitor_create_function  wait_exit_event";
constexpr const char* kKillNeedExit = "wmi_monitor_kill_thread  need proc exit";
constexpr const char* kKillWaitExit = "wmi_monitor_kill_thread  wait exit event";

}  // namespace

CWMIProcessMonitor::CWMIProcessMonitor() : CWMIProcessMonitor(Options{}) {}

CWMIProcessMonitor::CWMIProcessMonitor(Options options) : options_(std::move(options)) {
  if (!options_.table) options_.table = ReadProcTable;
}

CWMIProcessMonitor::~CWMIProcessMonitor() { Stop(); }

std::optional<std::vector<platform::ProcessEntry>> CWMIProcessMonitor::ReadProcTable() {
  // An unreadable /proc gives an empty snapshot; tell that apart from a
  // host without processes (there is always at least this one).
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return std::nullopt;
  ::closedir(proc);
  return platform::SnapshotProcesses();
}

CWMIProcessMonitor::PidNames CWMIProcessMonitor::Running(const std::vector<platform::ProcessEntry>& table) {
  PidNames running;
  for (const platform::ProcessEntry& entry : table) {
    // An ended process can still have an entry in the table; leaving it out lets Watch see it as
    // gone.
    if (!entry.Ended()) running[entry.pid] = entry.name;
  }
  return running;
}

void CWMIProcessMonitor::Status(const std::string& text) {
  if (sink_ != nullptr) sink_->ProcessNotifyStatus(text);
}

bool CWMIProcessMonitor::Notify(int pid, const std::string& name, ProcessChange change) {
  // Without a sink nobody can ask for a stop, so the watch goes on.
  if (sink_ == nullptr) return true;
  const bool created = change != ProcessChange::kEnded;
  const bool from_snapshot = change == ProcessChange::kRunningAtStart;
  bool stop = false;
  sink_->ProcessNotify(static_cast<std::uint32_t>(pid), name, created, from_snapshot, stop);
  return !stop;
}

bool CWMIProcessMonitor::Start() {
  // The sink must not call Start or Stop from the snapshot calls below: they run with this
  // non-recursive mutex held.
  std::lock_guard<std::mutex> guard(life_lock_);
  watcher_.Stop();
  known_.clear();
  baseline_pending_ = false;
  const std::optional<std::vector<platform::ProcessEntry>> table = options_.table();
  if (!table) {
    char line[128];
    std::snprintf(line, sizeof line, "pre_wmi_snapshot  CreateToolhelp32Snapshot FAILED:%d", errno);
    Status(line);
    baseline_pending_ = true;  // the first table read by the watcher is the start
  } else {
    known_ = Running(*table);
    for (const auto& [pid, name] : known_) {
      if (!Notify(pid, name, ProcessChange::kRunningAtStart)) return true;
    }
  }
  watcher_.Start([this](const StopToken& token) { Watch(token); });
  return true;
}

void CWMIProcessMonitor::Stop() {
  std::lock_guard<std::mutex> guard(life_lock_);
  watcher_.Stop();
}

bool CWMIProcessMonitor::Watching() const { return watcher_.Started(); }

void CWMIProcessMonitor::Watch(const StopToken& token) {
  bool report_ends = true;
  while (!token.WaitFor(options_.poll_period)) {
    const std::optional<std::vector<platform::ProcessEntry>> table = options_.table();
    // An unreadable table leaves known_ as it was, so changes in the gap are reported after the
    // next good read instead of every process seeming to end.
    if (!table) continue;
    PidNames running = Running(*table);
    if (baseline_pending_) {
      baseline_pending_ = false;
      // These processes are reported neither as running nor as started; only later changes are
      // measured against them.
      known_ = std::move(running);
      continue;
    }
    for (const auto& [pid, name] : known_) {
      const auto now = running.find(pid);
      // The name is compared too, because a pid can be reused: pid 70 going from "a" to "b" gives
      // an end of "a" here and a start of "b" below.
      if (now != running.end() && now->second == name) continue;
      if (report_ends && !Notify(pid, name, ProcessChange::kEnded)) {
        Status(kKillNeedExit);
        // A stop asked for on an end silences further ends only, while a stop asked for on a start
        // ends the whole thread.
        report_ends = false;
      }
    }
    for (const auto& [pid, name] : running) {
      const auto before = known_.find(pid);
      if (before != known_.end() && before->second == name) continue;
      if (!Notify(pid, name, ProcessChange::kStarted)) {
        Status(kCreateNeedExit);
        known_ = std::move(running);
        return;
      }
    }
    known_ = std::move(running);
  }
  Status(kCreateWaitExit);
  if (report_ends) Status(kKillWaitExit);
}

}  // namespace Zephorama::GAMESERVER
