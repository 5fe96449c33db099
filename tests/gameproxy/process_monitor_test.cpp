#include "GameProxy/CWMIProcessMonitor.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "platform/child_process.h"
#include "process_table_script.h"
#include "support/wait_until.h"

namespace {

namespace zg = Zephorama::GAMESERVER;
namespace zp = Zephorama::platform;
using gameproxy_test::Process;
using namespace std::chrono_literals;
using Entries = std::vector<std::string>;

class ProcessMonitorTest : public ::testing::Test {
 protected:
  ProcessMonitorTest() : monitor_(zg::CWMIProcessMonitor::Options{table_.Reader(), 10ms}) {
    monitor_.SetSink(&sink_);
  }

  // Waits until the monitor has looked at the table twice more, so that a
  // change set before has been seen.
  void LetItLook() {
    const int reads = table_.Reads();
    ASSERT_TRUE(zeb_test::WaitUntil([&] { return table_.Reads() >= reads + 2; }));
  }

  gameproxy_test::ScriptedProcessTable table_;
  gameproxy_test::RecordingSink sink_;
  zg::CWMIProcessMonitor monitor_;
};

TEST_F(ProcessMonitorTest, TellsTheRunningProcessesThenEveryStartAndEnd) {
  table_.Set({Process(30, "game.exe"), Process(10, "launcher"), Process(20, "gone", 'Z')});
  EXPECT_TRUE(monitor_.Start());
  // The snapshot is told on the caller's thread before Start returns; an
  // ended process waiting for its parent is not running.
  EXPECT_EQ(sink_.journal.Entries(), (Entries{"+10 launcher snap", "+30 game.exe snap"}));
  sink_.journal.Clear();
  table_.Set({Process(10, "launcher"), Process(40, "updater"), Process(30, "game.exe")});
  LetItLook();
  table_.Set({Process(10, "launcher"), Process(40, "updater"), Process(30, "game.exe", 'Z')});
  LetItLook();
  // A process id used again by another program: the old one ended, a new one started.
  table_.Set({Process(10, "launcher"), Process(40, "other")});
  LetItLook();
  monitor_.Stop();
  EXPECT_EQ(sink_.journal.Entries(),
            (Entries{"+40 updater", "-30 game.exe", "-40 updater", "+40 other",
                     "status wmi_monitor_create_function  wait_exit_event",
                     "status wmi_monitor_kill_thread  wait exit event"}));
}

TEST_F(ProcessMonitorTest, ASinkThatStopsDuringTheSnapshotGetsNoWatcher) {
  table_.Set({Process(1, "a"), Process(2, "b"), Process(3, "c")});
  sink_.stop_at = "+2 b snap";
  EXPECT_TRUE(monitor_.Start());
  EXPECT_FALSE(monitor_.Watching());
  EXPECT_EQ(sink_.journal.Entries(), (Entries{"+1 a snap", "+2 b snap"}));
}

TEST_F(ProcessMonitorTest, AStopAskedOnAStartEndsTheWatchAndOneOnAnEndOnlyTheEnds) {
  table_.Set({Process(1, "a"), Process(2, "b")});
  sink_.stop_at = "-1 a";
  monitor_.Start();
  table_.Set({Process(2, "b")});
  LetItLook();
  table_.Set({Process(3, "c")});  // b ends unreported, c starts
  LetItLook();
  EXPECT_EQ(sink_.journal.Count("-2 b"), 0);
  EXPECT_EQ(sink_.journal.Count("+3 c"), 1);
  EXPECT_EQ(sink_.journal.Count("status wmi_monitor_kill_thread  need proc exit"), 1);
  sink_.stop_at = "+4 d";
  table_.Set({Process(3, "c"), Process(4, "d"), Process(5, "e")});
  ASSERT_TRUE(sink_.journal.WaitFor("status wmi_monitor_create_function  need proc exit"));
  const int reads = table_.Reads();
  table_.Set({Process(6, "f")});
  std::this_thread::sleep_for(100ms);  // ten turns of the watch, had it gone on
  EXPECT_EQ(table_.Reads(), reads);
  EXPECT_EQ(sink_.journal.Count("+5 e"), 0);  // nothing after the stop
  EXPECT_EQ(sink_.journal.Count("+6 f"), 0);
}

TEST_F(ProcessMonitorTest, AnUnreadableTableAtTheStartMakesTheFirstReadTheStart) {
  table_.SetUnreadable();
  monitor_.Start();
  ASSERT_EQ(sink_.journal.Entries().size(), 1u);
  EXPECT_EQ(sink_.journal.Entries()[0].rfind("status pre_wmi_snapshot  CreateToolhelp32Snapshot FAILED:", 0), 0u);
  table_.Set({Process(1, "old")});
  LetItLook();
  table_.Set({Process(1, "old"), Process(2, "new")});
  LetItLook();
  EXPECT_EQ(sink_.journal.Count("+1 old"), 0);
  EXPECT_EQ(sink_.journal.Count("+2 new"), 1);
}

TEST_F(ProcessMonitorTest, StopOnAnIdleMonitorReturnsAtOnce) {
  const auto start = std::chrono::steady_clock::now();
  monitor_.Stop();
  // A stop that waited for a watch that never ran would not come back.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_TRUE(sink_.journal.Entries().empty());
}

// Real short-lived processes of ours under one name, started together.
TEST(ProcessMonitorProcTest, TwoProcessesOfOneNameStartedTogetherAreBothToldWithTheirIds) {
  gameproxy_test::RecordingSink sink;
  zg::CWMIProcessMonitor monitor(zg::CWMIProcessMonitor::Options{{}, 100ms});
  monitor.SetSink(&sink);
  monitor.Start();
  const std::string name = "zebmon-" + std::to_string(zp::CurrentProcessId());
  zp::ChildSpawnRequest request;
  request.program = ZEB_TEST_GAME_PATH;
  request.arguments = {name, "--run-ms=400"};
  zp::ChildProcess first = zp::ChildProcess::Spawn(request);
  zp::ChildProcess second = zp::ChildProcess::Spawn(request);
  ASSERT_TRUE(first.Valid() && second.Valid());
  for (const zp::ChildProcess* child : {&first, &second}) {
    const std::string id = std::to_string(child->Pid()) + " " + name;
    EXPECT_TRUE(sink.journal.WaitFor("+" + id)) << id;
  }
  ASSERT_TRUE(first.WaitExit(zeb_test::kPatience));  // ended and collected
  ASSERT_TRUE(second.WaitExit(zeb_test::kPatience));
  for (const zp::ChildProcess* child : {&first, &second}) {
    const std::string id = std::to_string(child->Pid()) + " " + name;
    EXPECT_TRUE(sink.journal.WaitFor("-" + id)) << id;
    EXPECT_EQ(sink.journal.Count("+" + id), 1);
  }
}

}  // namespace
