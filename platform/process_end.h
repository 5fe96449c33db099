#pragma once
// Ending processes that this process started: each is asked to end
// (SIGTERM), and those still running after a bounded wait are ended at once
// (SIGKILL). A process that has ended but waits for its parent counts as gone.
#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

namespace Zephorama::platform {

struct ProcessesToEnd {
  int process_group = 0;  // every member of this group; 0: none
  std::vector<int> pids;  // and these processes
};

struct ProcessesEnded {
  std::size_t asked = 0;   // running when asked to end
  std::size_t killed = 0;  // still running after the wait
};

ProcessesEnded EndProcesses(const ProcessesToEnd& targets, std::chrono::milliseconds wait,
                            const std::string& proc_root = "/proc");

}  // namespace Zephorama::platform
