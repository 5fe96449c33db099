// The record of a change an agent made to a display, between agents (real
// child processes, as agents are) in one folder: locked while its agent
// holds it, so that another agent leaves it alone; left by a killed agent,
// undone by the next; in the way of a new agent only while another agent
// holds it, and then for a moment only.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

#include "platform/input/display_change_record.h"
#include "platform/locked_file.h"
#include "support/temp_folder.h"

namespace {

namespace zp = Zephorama::platform;
namespace fs = std::filesystem;
using Record = zp::DisplayChangeRecord;

constexpr char kDisplay[] = ":7";
constexpr char kContent[] = "state 5\n";

std::string TextOf(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class DisplayChangeRecordTest : public ::testing::Test {
 protected:
  void TearDown() override { EndHolder(); }

  // An agent's record kept in the test's folder.
  Record& Agent() {
    agent_.KeepIn(folder_.path());
    return agent_;
  }
  fs::path RecordPath() const { return folder_.path() / (std::string("x-change-") + kDisplay); }

  // A child agent that keeps the record and holds it until it is killed,
  // or, `dropping`, drops it a moment after DropNow and ends.
  void StartHolder(bool dropping = false) {
    int kept[2];
    ASSERT_EQ(pipe(kept), 0);
    ASSERT_EQ(pipe(go_), 0);
    holder_ = fork();
    ASSERT_GE(holder_, 0);
    if (holder_ == 0) {
      Record record("x-change-");
      record.KeepIn(folder_.path());
      const char ready = record.Keep(kDisplay, kContent).empty() ? 'k' : 'x';
      char go = 0;
      if (write(kept[1], &ready, 1) != 1) _exit(2);
      if (!dropping) pause();  // until killed
      if (read(go_[0], &go, 1) != 1) _exit(2);
      usleep(100 * 1000);
      record.Drop();
      _exit(0);
    }
    char ready = 0;
    ASSERT_EQ(read(kept[0], &ready, 1), 1);
    close(kept[0]);
    close(kept[1]);
    ASSERT_EQ(ready, 'k');
  }
  void DropNow() const { ASSERT_EQ(write(go_[1], "g", 1), 1); }
  void KillHolder() {
    kill(holder_, SIGKILL);
    EndHolder();
  }
  void EndHolder() {
    if (holder_ > 0) {
      if (waitpid(holder_, nullptr, WNOHANG) == 0) kill(holder_, SIGKILL);
      waitpid(holder_, nullptr, 0);
      holder_ = -1;
    }
    for (int& fd : go_) {
      if (fd >= 0) close(fd);
      fd = -1;
    }
  }
  // Whatever a left record holds, as UndoLeftChange hands it to the undo.
  Record::Left UndoLeft(bool undone) {
    Record next("x-change-");
    next.KeepIn(folder_.path());
    return next.UndoLeftChange(kDisplay, [&](const std::string& text) {
      undo_text_ = text;
      return undone;
    });
  }

  zeb_test::TempFolder folder_{"zeb-change-record"};
  Record agent_{"x-change-"};
  pid_t holder_ = -1;
  int go_[2] = {-1, -1};
  std::string undo_text_;
};

TEST_F(DisplayChangeRecordTest, AKeptRecordIsWholeAndLockedUntilItsAgentDropsIt) {
  EXPECT_EQ(Agent().PathFor(kDisplay), RecordPath());
  EXPECT_EQ(Agent().PathFor("host/x:0"), folder_.path() / "x-change-host_x:0");
  ASSERT_EQ(Agent().Keep(kDisplay, kContent), "");
  EXPECT_EQ(TextOf(RecordPath()), "display :7\npid " + std::to_string(getpid()) + "\n" + kContent);
  EXPECT_EQ(zp::LockedFile(RecordPath().string()).status(), zp::LockedFileStatus::kLockedElsewhere);
  EXPECT_EQ(UndoLeft(true), Record::Left::kOwnerRuns);
  EXPECT_EQ(undo_text_, "");
  // No name of its own is left beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(folder_.path()), fs::directory_iterator()), 1);
  Agent().Drop();
  EXPECT_FALSE(fs::exists(RecordPath()));
  EXPECT_EQ(UndoLeft(true), Record::Left::kNone);

  // Left to the next agent, unlocked.
  ASSERT_EQ(Agent().Keep(kDisplay, kContent), "");
  Agent().LeaveToNextAgent();
  EXPECT_EQ(UndoLeft(true), Record::Left::kUndone);
  EXPECT_FALSE(fs::exists(RecordPath()));

  // The crash road's drop.
  ASSERT_EQ(Agent().Keep(kDisplay, kContent), "");
  Agent().DropAtCrash();
  EXPECT_FALSE(fs::exists(RecordPath()));

  Record nowhere("x-change-");
  EXPECT_EQ(nowhere.PathFor(kDisplay), fs::path());
  EXPECT_EQ(nowhere.Keep(kDisplay, kContent), "no folder for it is set");
  EXPECT_EQ(nowhere.UndoLeftChange(kDisplay, [](const std::string&) { return true; }), Record::Left::kNone);
}

// A killed agent's record is unlocked: the next agent gets its text and
// removes it once the change is undone, and leaves it for a later agent
// when it is not.
TEST_F(DisplayChangeRecordTest, AKilledAgentsRecordIsUndoneByTheNextAgent) {
  StartHolder();
  if (HasFatalFailure()) return;
  EXPECT_EQ(UndoLeft(true), Record::Left::kOwnerRuns);
  KillHolder();
  const std::string expected = "display :7\npid ";
  EXPECT_EQ(UndoLeft(false), Record::Left::kNotUndone);
  EXPECT_EQ(undo_text_.rfind(expected, 0), 0u) << undo_text_;
  EXPECT_NE(undo_text_.find(kContent), std::string::npos) << undo_text_;
  EXPECT_TRUE(fs::exists(RecordPath()));
  EXPECT_EQ(UndoLeft(true), Record::Left::kUndone);
  EXPECT_FALSE(fs::exists(RecordPath()));
}

// A record a killed agent left is no obstacle to a new agent's: it is
// replaced at once, and the new one is locked.
TEST_F(DisplayChangeRecordTest, ANewRecordReplacesOneAKilledAgentLeft) {
  StartHolder();
  if (HasFatalFailure()) return;
  KillHolder();
  ASSERT_EQ(Agent().Keep(kDisplay, "state 6\n"), "");
  EXPECT_EQ(TextOf(RecordPath()), "display :7\npid " + std::to_string(getpid()) + "\nstate 6\n");
  EXPECT_EQ(UndoLeft(true), Record::Left::kOwnerRuns);
}

// Another agent's record is waited for a moment (it may be undoing one a
// killed agent left and then drop it); held longer, it is not taken, and
// the new agent says why it keeps none.
TEST_F(DisplayChangeRecordTest, ARecordAnotherAgentHoldsIsWaitedForAMomentAndNeverTaken) {
  StartHolder(true);
  if (HasFatalFailure()) return;
  DropNow();
  EXPECT_EQ(Agent().Keep(kDisplay, "state 6\n"), "");
  EXPECT_NE(TextOf(RecordPath()).find("state 6\n"), std::string::npos);
  Agent().Drop();
  EndHolder();

  StartHolder();
  if (HasFatalFailure()) return;
  EXPECT_EQ(Agent().Keep(kDisplay, "state 6\n"), RecordPath().string() + " is held by another agent");
  EXPECT_NE(TextOf(RecordPath()).find(kContent), std::string::npos);
  EXPECT_EQ(zp::LockedFile(RecordPath().string()).status(), zp::LockedFileStatus::kLockedElsewhere);
  Agent().Drop();  // holds nothing: the holder's record stays
  EXPECT_TRUE(fs::exists(RecordPath()));
}

// Something that is not a record where the record goes is neither replaced
// nor read.
TEST_F(DisplayChangeRecordTest, SomethingElseInTheRecordsPlaceIsLeftAlone) {
  fs::create_directory(RecordPath());
  EXPECT_EQ(Agent().Keep(kDisplay, kContent), RecordPath().string() + " is in the way and cannot be replaced");
  EXPECT_EQ(UndoLeft(true), Record::Left::kUnreadable);
  EXPECT_TRUE(fs::is_directory(RecordPath()));
}

}  // namespace
