/*
 * Ends a process group and a list of processes in two stages, judging by what /proc shows rather
 * than by waiting on children. EndProcesses takes the set of running targets, signals it, then
 * takes the set anew until it is empty or the deadline passes. Nothing is reaped here, so that
 * remains the parent's task.
 */
#include "platform/process_end.h"

#include <signal.h>

#include <algorithm>
#include <set>
#include <thread>

#include "platform/process_snapshot.h"

namespace Zephorama::platform {

namespace {

// The pause between two looks at /proc while waiting; the wait may overrun its deadline by about
// this much.
constexpr std::chrono::milliseconds kCheckPace{20};

// The targets still running: the group's members and the listed processes.
std::set<int> Running(const ProcessesToEnd& targets, const std::string& proc_root) {
  // A set, so a process that is both in the group and in the list counts once.
  std::set<int> running;
  if (targets.process_group > 0) {
    for (const ProcessEntry& entry : SnapshotProcesses(proc_root)) {
      if (entry.process_group == targets.process_group && !entry.Ended()) running.insert(entry.pid);
    }
  }
  for (const int pid : targets.pids) {
    const auto entry = ReadProcess(pid, proc_root);
    if (entry && !entry->Ended()) running.insert(pid);
  }
  return running;
}

// A group member can get the signal twice, once through its group and once by its id. Results of
// kill are ignored, since a target may end between the look and the signal.
void Signal(const ProcessesToEnd& targets, const std::set<int>& running, int signal_number) {
  // The group as a whole first: a member that starts meanwhile is reached too.
  if (targets.process_group > 0) ::kill(-targets.process_group, signal_number);
  for (const int pid : running) ::kill(pid, signal_number);
}

}  // namespace

ProcessesEnded EndProcesses(const ProcessesToEnd& targets, std::chrono::milliseconds wait,
                            const std::string& proc_root) {
  ProcessesEnded ended;
  std::set<int> running = Running(targets, proc_root);
  ended.asked = running.size();
  if (running.empty()) return ended;
  Signal(targets, running, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + wait;
  while (!running.empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(kCheckPace);
    // Looked up afresh, so group members started during the wait are counted too and killed can
    // exceed asked. With a wait of 0 the loop is skipped and SIGKILL follows SIGTERM directly.
    running = Running(targets, proc_root);
  }
  ended.killed = running.size();
  if (!running.empty()) Signal(targets, running, SIGKILL);
  return ended;
}

}  // namespace Zephorama::platform
