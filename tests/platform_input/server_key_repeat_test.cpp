// The X server's key repeat switched off and put back as it was found, on a
// private Xvfb server that does not reset (-noreset, as a desktop's server
// is): by the agent itself, by its crash road (which waits until the server
// has applied its request), and after a kill by the next agent through the
// record the killed one left, which an agent starting meanwhile never takes
// from a running one.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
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
  // A child agent that switches the repeat off and, once Go is called,
  // takes the crash road with `answer_bound` and exits with its outcome.
  void StartCrashingAgent(std::chrono::milliseconds answer_bound) {
    int paused[2];
    ASSERT_EQ(pipe(paused), 0);
    ASSERT_EQ(pipe(go_), 0);
    crashing_ = fork();
    ASSERT_GE(crashing_, 0);
    if (crashing_ == 0) {
      std::unique_ptr<Repeat> repeat = Agent();
      const char ready = repeat->PauseRepeat().result == Repeat::Pause::kPaused ? 'p' : 'x';
      char go = 0;
      if (write(paused[1], &ready, 1) != 1 || read(go_[0], &go, 1) != 1) _exit(2);
      _exit(kOutcomeBase + static_cast<int>(repeat->RestoreRepeatAtCrash(answer_bound)));
    }
    char ready = 0;
    ASSERT_EQ(read(paused[0], &ready, 1), 1);
    ASSERT_EQ(ready, 'p');
    close(paused[0]);
    close(paused[1]);
  }
  void Go() const { ASSERT_EQ(write(go_[1], "g", 1), 1); }
  // Whether the crashing agent ended within `bound`; its status then in ending_status_.
  bool CrashingAgentEnds(std::chrono::milliseconds bound) {
    return zeb_test::WaitUntil([&] { return waitpid(crashing_, &ending_status_, WNOHANG) == crashing_; }, bound);
  }
  Repeat::CrashRestore CrashOutcome() const {
    return static_cast<Repeat::CrashRestore>(WEXITSTATUS(ending_status_) - kOutcomeBase);
  }
  void TearDown() override {
    xvfb_.Resume();
    if (crashing_ > 0 && waitpid(crashing_, nullptr, WNOHANG) == 0) {
      kill(crashing_, SIGKILL);
      waitpid(crashing_, nullptr, 0);
    }
    for (const int fd : go_) {
      if (fd >= 0) close(fd);
    }
  }

  static constexpr int kOutcomeBase = 10;

  zeb_test::XvfbServer xvfb_;
  std::string display_;
  std::unique_ptr<zp::XSession> session_;
  zeb_test::TempFolder records_{"zeb-key-repeat"};
  int ending_status_ = 0;
  pid_t crashing_ = -1;
  int go_[2] = {-1, -1};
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

// The crash road asks the server without Xlib and waits until the server
// confirms it: the server drops the unread requests of a client that has
// gone, so a process that ended before the server read its request would
// leave the repeat off. With the server held still, the agent does not end
// until the server runs again, and then the repeat is on at once.
TEST_F(ServerKeyRepeatTest, TheCrashRoadEndsOnlyOnceTheServerHasSwitchedTheRepeatOn) {
  StartCrashingAgent(std::chrono::minutes(1));
  if (HasFatalFailure()) return;
  ASSERT_TRUE(xvfb_.Pause());
  Go();
  const bool ended_while_held = CrashingAgentEnds(std::chrono::seconds(1));
  xvfb_.Resume();
  ASSERT_TRUE(ended_while_held || CrashingAgentEnds(zeb_test::kPatience));
  EXPECT_FALSE(ended_while_held);
  ASSERT_TRUE(WIFEXITED(ending_status_)) << ending_status_;
  EXPECT_EQ(CrashOutcome(), Repeat::CrashRestore::kRestored);
  EXPECT_EQ(Repeats(), true);
  EXPECT_FALSE(fs::exists(Agent()->RecordPath()));
}

// A server that does not answer within the bound does not hold the crash
// road longer; the record stays, and the next agent switches the repeat on.
TEST_F(ServerKeyRepeatTest, ACrashRoadWithoutAnAnswerLeavesTheRecordToTheNextAgent) {
  StartCrashingAgent(std::chrono::milliseconds(200));
  if (HasFatalFailure()) return;
  ASSERT_TRUE(xvfb_.Pause());
  Go();
  const bool ended = CrashingAgentEnds(zeb_test::kPatience);
  xvfb_.Resume();
  ASSERT_TRUE(ended);
  ASSERT_TRUE(WIFEXITED(ending_status_)) << ending_status_;
  EXPECT_EQ(CrashOutcome(), Repeat::CrashRestore::kUnconfirmed);
  std::unique_ptr<Repeat> next = Agent();
  ASSERT_TRUE(fs::exists(next->RecordPath()));
  EXPECT_EQ(next->RestoreLeftOffRepeat(), Repeat::LeftOff::kRestored);
  EXPECT_EQ(Repeats(), true);
}

// Two agents on one display with one log folder: while one starts and ends
// games, the other starts again and again and looks for a record left by a
// killed agent. It never finds the running agent's record unlocked, so it
// never takes it (switching the repeat on under the running game and
// removing the record a kill would need).
TEST_F(ServerKeyRepeatTest, AnAgentStartingMeanwhileNeverTakesARunningAgentsRecord) {
  constexpr int kGames = 300;
  const fs::path record = Agent()->RecordPath();
  const pid_t games = fork();
  ASSERT_GE(games, 0);
  if (games == 0) {
    std::unique_ptr<Repeat> agent = Agent();
    int lost = 0;
    for (int game = 0; game < kGames; ++game) {
      if (agent->PauseRepeat().result != Repeat::Pause::kPaused) _exit(2);
      if (zp::LockedFile(record.string()).status() != zp::LockedFileStatus::kLockedElsewhere) ++lost;
      agent->RestoreRepeat();
    }
    _exit(lost == 0 ? 0 : 3);
  }
  int taken = 0;
  int status = 0;
  const bool ended = zeb_test::WaitUntil(
      [&] {
        for (int start = 0; start < 100; ++start) {
          if (Agent()->RestoreLeftOffRepeat() == Repeat::LeftOff::kRestored) ++taken;
        }
        return waitpid(games, &status, WNOHANG) == games;
      },
      std::chrono::minutes(2));
  if (!ended) {
    kill(games, SIGKILL);
    waitpid(games, nullptr, 0);
  }
  ASSERT_TRUE(ended);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status << " (3: a record was lost)";
  EXPECT_EQ(taken, 0);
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
