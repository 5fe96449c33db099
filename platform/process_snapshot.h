#pragma once
// A snapshot of the system's processes from /proc: id, name and run state.
// The name is the last path step of the program the process started with
// (its first argument), or the kernel's short name when that is unreadable.
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace Zephorama::platform {

struct ProcessEntry {
  int pid = 0;
  std::string name;
  char state = '?';  // 'Z' once it has ended and waits for its parent
  int process_group = 0;

  bool Ended() const { return state == 'Z' || state == 'X'; }
};

// The short name, the state and the process group from the text of
// /proc/<pid>/stat.
struct ProcStat {
  std::string short_name;
  char state = '?';
  int process_group = 0;
};
std::optional<ProcStat> ParseProcStat(std::string_view text);

// The last path step of the first argument in the text of /proc/<pid>/cmdline.
std::string ProgramNameFromCmdline(std::string_view cmdline);

// Every process readable under `proc_root`.
std::vector<ProcessEntry> SnapshotProcesses(const std::string& proc_root = "/proc");

// The same, with the reason when `proc_root` itself cannot be read.
struct ProcessSnapshot {
  std::vector<ProcessEntry> processes;
  std::error_code error;
};
ProcessSnapshot TakeProcessSnapshot(const std::string& proc_root = "/proc");

// The one process `pid`, when it exists.
std::optional<ProcessEntry> ReadProcess(int pid, const std::string& proc_root = "/proc");

// True when the environment of process `pid` holds the entry "NAME=value"
// (false when it cannot be read: another user's process, or gone).
bool ProcessEnvironmentHas(int pid, std::string_view entry, const std::string& proc_root = "/proc");

}  // namespace Zephorama::platform
