#pragma once
// A process table that a test scripts: the monitor reads whatever the test
// set last, or nothing while the table is "unreadable". Also the recording
// sink of the process monitor.
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "GameProxy/CWMIProcessMonitor.h"
#include "support/journal.h"

namespace gameproxy_test {

class ScriptedProcessTable {
 public:
  void Set(std::vector<Zephorama::platform::ProcessEntry> table) {
    std::lock_guard<std::mutex> guard(lock_);
    table_ = std::move(table);
    ++version_;
  }
  void SetUnreadable() {
    std::lock_guard<std::mutex> guard(lock_);
    table_.reset();
  }
  // How often the monitor has read the table.
  int Reads() const {
    std::lock_guard<std::mutex> guard(lock_);
    return reads_;
  }
  Zephorama::GAMESERVER::CWMIProcessMonitor::ProcessTable Reader() {
    return [this] {
      std::lock_guard<std::mutex> guard(lock_);
      ++reads_;
      return table_;
    };
  }

 private:
  mutable std::mutex lock_;
  std::optional<std::vector<Zephorama::platform::ProcessEntry>> table_ =
      std::vector<Zephorama::platform::ProcessEntry>{};
  int version_ = 0;
  int reads_ = 0;
};

inline Zephorama::platform::ProcessEntry Process(int pid, const std::string& name, char state = 'S') {
  Zephorama::platform::ProcessEntry entry;
  entry.pid = pid;
  entry.name = name;
  entry.state = state;
  return entry;
}

// Writes "+pid name" (created), "+pid name snap" (from the snapshot),
// "-pid name" (ended) and "status <text>"; stops when told to at an entry.
class RecordingSink : public Zephorama::GAMESERVER::IWMIProcessMonitorNotify {
 public:
  void ProcessNotify(std::uint32_t pid, const std::string& name, bool created, bool from_snapshot,
                     bool& stop) override {
    const std::string entry =
        std::string(created ? "+" : "-") + std::to_string(pid) + " " + name + (from_snapshot ? " snap" : "");
    journal.Add(entry);
    stop = entry == stop_at;
  }
  void ProcessNotifyStatus(const std::string& text) override { journal.Add("status " + text); }

  zeb_test::Journal journal;
  std::string stop_at;
};

}  // namespace gameproxy_test
