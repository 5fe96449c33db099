#pragma once
// The process-wide book of game processes that announced themselves to the
// agent: a process name maps to the value the process registered (its
// in-game agent's id). The video channel manager waits for the first
// registration and addresses channel announcements to the registered values
// when the game is captured from inside its processes.
#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace Zephorama::GAMESERVER {

struct NamedChannelEntry {
  std::int32_t index = 0;
  bool ready = false;
  std::int32_t value = 0;
};

class NamedChannelTable {
 public:
  static NamedChannelTable& Instance();

  // Adds (or resets) the entry of a process name.
  void AddName(const std::string& name, std::int32_t index);
  // Stores `value` in the entry whose name equals `name` ignoring ASCII
  // letter case, marks the entry and the table ready; false when no entry
  // has the name.
  bool SetValueByName(const std::string& name, std::int32_t value);
  bool IsReady() const { return ready_.load(); }
  // The entries in name order.
  std::vector<NamedChannelEntry> Entries() const;
  // Empties the table (a test starts from scratch).
  void Clear();

 private:
  mutable std::mutex lock_;
  std::map<std::string, NamedChannelEntry> entries_;  // guarded by lock_
  std::atomic<bool> ready_{false};  // written under lock_, read without it
};

// The game side's entry into the table.
bool SetChannelValueByName(const std::string& name, std::int32_t value);

}  // namespace Zephorama::GAMESERVER
