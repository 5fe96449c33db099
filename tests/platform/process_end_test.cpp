/*
 * Runs short shell scripts as real child processes, ends them through EndProcesses, and compares
 * the counts it returns with the signal the child died of. A test starts a ShellChild, waits in
 * BecomeWithin until the shell has turned into sleep, passes a group or a list of pids to
 * EndProcesses, and collects the child through SignalledBy. The wait has to come first, because an
 * earlier signal would meet the shell before its trap or exec had taken effect.
 */
#include "platform/process_end.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "platform/child_process.h"
#include "platform/process_snapshot.h"
#include "support/temp_folder.h"
#include "support/wait_until.h"

namespace {

namespace zp = Zephorama::platform;
using namespace std::chrono_literals;

// A child running `script` under /bin/sh, killed and collected when the
// test ends however it went.
class ShellChild {
 public:
  explicit ShellChild(const std::string& script, bool own_group = false) {
    zp::ChildSpawnRequest request;
    request.program = "/bin/sh";
    request.arguments = {"sh", "-c", script};
    request.own_process_group = own_group;
    child_ = zp::ChildProcess::Spawn(request);
  }
  ~ShellChild() {
    // Without the kill, WaitExit would have to sit through whatever remains of a 30 second sleep.
    if (child_.IsRunning()) child_.Kill();
    child_.WaitExit(zeb_test::kPatience);
  }

  zp::ChildProcess& get() { return child_; }
  int Pid() const { return child_.Pid(); }
  // True once the shell has become the program it ends with.
  bool BecomeWithin(const std::string& name) const {
    return zeb_test::WaitUntil([&] {
      // The entry carries the shell's own name until exec replaces it, and a missing entry counts
      // as not yet.
      const std::optional<zp::ProcessEntry> entry = zp::ReadProcess(child_.Pid());
      return entry && entry->name == name;
    });
  }

 private:
  zp::ChildProcess child_;
};

// Signal ends as ChildExit reports them.
std::optional<int> SignalledBy(zp::ChildProcess& child) {
  const std::optional<zp::ChildExit> exit = child.WaitExit(zeb_test::kPatience);
  // A timeout and an ordinary exit both become nullopt, so comparing the result with a signal
  // number fails for either.
  if (!exit || exit->kind != zp::ChildExitKind::kSignalled) return std::nullopt;
  return exit->code;
}

TEST(EndProcesses, AProcessThatHeedsTheRequestIsNotKilled) {
  ShellChild child("exec sleep 30");
  ASSERT_TRUE(child.BecomeWithin("sleep"));
  // A generous wait that the child's end cuts short.
  const zp::ProcessesEnded ended = zp::EndProcesses({0, {child.Pid()}}, zeb_test::kPatience);
  EXPECT_EQ(ended.asked, 1u);
  EXPECT_EQ(ended.killed, 0u);
  EXPECT_EQ(SignalledBy(child.get()), SIGTERM);
}

TEST(EndProcesses, AProcessThatIgnoresTheRequestIsKilledAfterTheWait) {
  // An ignored signal stays ignored across exec, so the sleep disregards SIGTERM as well and has
  // to be ended by SIGKILL, which cannot be ignored.
  ShellChild child("trap '' TERM; exec sleep 30");
  ASSERT_TRUE(child.BecomeWithin("sleep"));
  const zp::ProcessesEnded ended = zp::EndProcesses({0, {child.Pid()}}, 200ms);
  EXPECT_EQ(ended.asked, 1u);
  EXPECT_EQ(ended.killed, 1u);
  EXPECT_EQ(SignalledBy(child.get()), SIGKILL);
}

// Only the leader is named: its child is reached through the group.
TEST(EndProcesses, AGroupIsEndedAsAWhole) {
  // The shell puts sleep 30 in the background and then becomes sleep 31 under its own pid, so the
  // group has two members and its id is leader.Pid().
  ShellChild leader("sleep 30 & exec sleep 31", true);
  ASSERT_TRUE(leader.BecomeWithin("sleep"));
  const auto members = [&] {
    std::vector<int> found;
    for (const zp::ProcessEntry& entry : zp::SnapshotProcesses()) {
      if (entry.process_group == leader.Pid() && !entry.Ended()) found.push_back(entry.pid);
    }
    return found;
  };
  ASSERT_TRUE(zeb_test::WaitUntil([&] { return members().size() == 2; }));
  const zp::ProcessesEnded ended = zp::EndProcesses({leader.Pid(), {}}, zeb_test::kPatience);
  EXPECT_EQ(ended.asked, 2u);
  EXPECT_EQ(ended.killed, 0u);
  EXPECT_EQ(SignalledBy(leader.get()), SIGTERM);
  // The background sleep is not a child of this test and cannot be waited for, so its end is read
  // from the process table.
  EXPECT_TRUE(members().empty());
}

TEST(EndProcesses, NothingRunningIsNeitherAskedNorKilled) {
  // A child that has ended and waits for this test to collect it: gone.
  ShellChild ended_child("exit 0");
  // The child is not collected before its destructor runs, so its entry remains and reads as
  // ended.
  ASSERT_TRUE(zeb_test::WaitUntil([&] {
    const std::optional<zp::ProcessEntry> entry = zp::ReadProcess(ended_child.Pid());
    return entry && entry->Ended();
  }));
  ShellChild running("exec sleep 30");
  ASSERT_TRUE(running.BecomeWithin("sleep"));
  const zeb_test::TempFolder empty_proc;
  const struct {
    const char* name;
    zp::ProcessesToEnd targets;
    std::string proc_root;
  } cases[] = {
      {"no targets", {}, "/proc"},
      {"a zombie", {0, {ended_child.Pid()}}, "/proc"},
      {"a process the process table does not show", {0, {running.Pid()}}, empty_proc.path().string()},
  };
  for (const auto& c : cases) {
    const zp::ProcessesEnded ended = zp::EndProcesses(c.targets, 200ms, c.proc_root);
    EXPECT_EQ(ended.asked, 0u) << c.name;
    EXPECT_EQ(ended.killed, 0u) << c.name;
  }
  // The last case named this very pid but looked in an empty folder instead of /proc, so the child
  // must still be alive.
  EXPECT_TRUE(running.get().IsRunning());
}

}  // namespace
