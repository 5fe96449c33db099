// The X server's key repeat switched off and put back as it was found, on a
// private Xvfb server that does not reset (-noreset, as a desktop's server
// is): by the agent itself, by its crash road, and after a kill by the next
// agent through the record the killed one left.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <optional>

#include "platform/input/server_key_repeat.h"
#include "platform/input/x_session.h"
#include "platform/locked_file.h"
#include "support/temp_folder.h"
#include "support/wait_until.h"
#include "support/xvfb_server.h"

namespace {

namespace zp = Zephorama::platform;
namespace fs = std::filesystem;
using Repeat = zp::ServerKeyRepeat;

class ServerKeyRepeatTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (zeb_test::XvfbServer::ProgramPath().empty()) GTEST_SKIP() << "Xvfb is not installed";
    display_ = xvfb_.Start("320x240x24");
    ASSERT_FALSE(display_.empty());
    session_ = zp::XSession::Open(display_);
    ASSERT_TRUE(session_);
    ASSERT_EQ(session_->AutoRepeat(), true);
  }

  std::optional<bool> Repeats() const { return session_->AutoRepeat(); }
  bool RepeatsAgain() const {
    return zeb_test::WaitUntil([&] { return Repeats() == true; });
  }
  // An agent's object with its records in the test's folder.
  std::unique_ptr<Repeat> Agent() const {
    auto repeat = std::make_unique<Repeat>(display_);
    repeat->KeepRecordsIn(records_.path());
    return repeat;
  }
  // A child process that switches the repeat off, then ends as `end` says.
  template <class End>
  void ChildPausesThen(End end) {
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      std::unique_ptr<Repeat> repeat = Agent();
      if (repeat->PauseRepeat().result != Repeat::Pause::kPaused) _exit(2);
      end(*repeat);
      _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ending_status_ = status;
  }

  zeb_test::XvfbServer xvfb_;
  std::string display_;
  std::unique_ptr<zp::XSession> session_;
  zeb_test::TempFolder records_{"zeb-key-repeat"};
  int ending_status_ = 0;
};

TEST_F(ServerKeyRepeatTest, ARecordIsKeptAndLockedOnlyWhileTheRepeatIsOff) {
  std::unique_ptr<Repeat> agent = Agent();
  const fs::path record = agent->RecordPath();
  EXPECT_EQ(record, records_.path() / ("x-key-repeat-off-" + display_));
  const Repeat::PauseOutcome paused = agent->PauseRepeat();
  ASSERT_EQ(paused.result, Repeat::Pause::kPaused);
  EXPECT_EQ(paused.record_failure, "");
  EXPECT_EQ(Repeats(), false);
  EXPECT_TRUE(fs::exists(record));
  // Another agent on the display leaves a running agent's record alone.
  EXPECT_EQ(zp::LockedFile(record.string()).status(), zp::LockedFileStatus::kLockedElsewhere);
  EXPECT_EQ(Agent()->RestoreLeftOffRepeat(), Repeat::LeftOff::kOwnerRuns);
  EXPECT_EQ(Repeats(), false);

  EXPECT_EQ(agent->RestoreRepeat(), Repeat::Restore::kRestored);
  EXPECT_EQ(Repeats(), true);
  EXPECT_FALSE(fs::exists(record));
  EXPECT_EQ(agent->RestoreRepeat(), Repeat::Restore::kNotPaused);
  EXPECT_EQ(Agent()->RestoreLeftOffRepeat(), Repeat::LeftOff::kNoRecord);

  // Found off, it stays off: nothing to record or put back.
  ASSERT_TRUE(session_->SetAutoRepeat(false));
  EXPECT_EQ(agent->PauseRepeat().result, Repeat::Pause::kAlreadyOff);
  EXPECT_FALSE(fs::exists(record));
  EXPECT_EQ(agent->RestoreRepeat(), Repeat::Restore::kNotPaused);
  EXPECT_EQ(Repeats(), false);
}

TEST_F(ServerKeyRepeatTest, WithoutARecordFolderTheRepeatIsStillSwitchedOffAndTheReasonGiven) {
  Repeat agent(display_);
  const Repeat::PauseOutcome paused = agent.PauseRepeat();
  EXPECT_EQ(paused.result, Repeat::Pause::kPaused);
  EXPECT_EQ(paused.record_failure, "no folder for it is set");
  EXPECT_EQ(agent.RestoreRepeat(), Repeat::Restore::kRestored);
  Repeat absent(":4093");  // nothing listens there
  EXPECT_EQ(absent.PauseRepeat().result, Repeat::Pause::kNoDisplay);
}

// A server that went away while the repeat was off is not asked (Xlib
// would end the process on the dead connection): a new server starts with
// its repeat on, and no record is left. In a child, which ends without
// closing the dead connection.
TEST_F(ServerKeyRepeatTest, AServerThatWentAwayIsNotAsked) {
  int paused[2];
  int server_gone[2];
  ASSERT_EQ(pipe(paused), 0);
  ASSERT_EQ(pipe(server_gone), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    std::unique_ptr<Repeat> repeat = Agent();
    const char ready = repeat->PauseRepeat().result == Repeat::Pause::kPaused ? 'p' : 'x';
    char go = 0;
    if (write(paused[1], &ready, 1) != 1 || read(server_gone[0], &go, 1) != 1) _exit(2);
    const bool gone = repeat->RestoreRepeat() == Repeat::Restore::kServerGone;
    _exit(gone && !fs::exists(repeat->RecordPath()) ? 0 : 3);
  }
  char ready = 0;
  ASSERT_EQ(read(paused[0], &ready, 1), 1);
  EXPECT_EQ(ready, 'p');
  session_.reset();
  xvfb_.Stop();
  ASSERT_EQ(write(server_gone[1], "g", 1), 1);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  for (const int fd : {paused[0], paused[1], server_gone[0], server_gone[1]}) close(fd);
}

// The crash road asks the server without Xlib and without waiting, and
// drops the record: nothing is left for a next agent to put back.
TEST_F(ServerKeyRepeatTest, TheCrashRoadSwitchesTheRepeatOnAndDropsTheRecord) {
  ChildPausesThen([](Repeat& repeat) {
    repeat.RestoreRepeatAtCrash();
    _exit(1);  // as the crash road ends, no destructor
  });
  ASSERT_TRUE(WIFEXITED(ending_status_) && WEXITSTATUS(ending_status_) == 1) << ending_status_;
  EXPECT_TRUE(RepeatsAgain());
  EXPECT_FALSE(fs::exists(Agent()->RecordPath()));
}

// A kill leaves the repeat off and the record unlocked: the next agent
// switches the repeat on and drops the record.
TEST_F(ServerKeyRepeatTest, AfterAKillTheNextAgentSwitchesTheRepeatOn) {
  ChildPausesThen([](Repeat&) { raise(SIGKILL); });
  ASSERT_TRUE(WIFSIGNALED(ending_status_) && WTERMSIG(ending_status_) == SIGKILL) << ending_status_;
  EXPECT_EQ(Repeats(), false);
  std::unique_ptr<Repeat> next = Agent();
  ASSERT_TRUE(fs::exists(next->RecordPath()));
  EXPECT_EQ(next->RestoreLeftOffRepeat(), Repeat::LeftOff::kRestored);
  EXPECT_EQ(Repeats(), true);
  EXPECT_FALSE(fs::exists(next->RecordPath()));
  EXPECT_EQ(next->RestoreLeftOffRepeat(), Repeat::LeftOff::kNoRecord);
}

}  // namespace
