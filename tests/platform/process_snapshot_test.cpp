/*
 * Checks the reading of process entries in two ways: fixed stat and cmdline texts go straight to
 * the parsers, and a real sleep child is looked up while it runs and after it was killed and
 * collected. A last test covers a spawn that fails.
 */
#include "platform/process_snapshot.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "platform/child_process.h"
#include "support/wait_until.h"

namespace {

namespace zp = Zephorama::platform;

TEST(ProcessSnapshot, StatLinesWithAwkwardNames) {
  struct Case {
    std::string text;
    std::optional<std::string> name;
    char state;
  };
  // The name reaches to the last closing parenthesis, so "(a b) c)" gives "a b) c". Text without
  // parentheses, or with nothing after them, gives no result.
  const Case cases[] = {
      {"12 (game) S 1 2 3", "game", 'S'},
      {"12 (a b) c) Z 1 2", "a b) c", 'Z'},
      {"12 () R 1", "", 'R'},
      {"12 game S 1", std::nullopt, '?'},
      {"12 (game)", std::nullopt, '?'},
  };
  for (const Case& c : cases) {
    const std::optional<zp::ProcStat> stat = zp::ParseProcStat(c.text);
    // Stopping here on a mismatch keeps *c.name below from being read when it is empty.
    ASSERT_EQ(stat.has_value(), c.name.has_value()) << c.text;
    if (!stat) continue;
    EXPECT_EQ(stat->short_name, *c.name);
    EXPECT_EQ(stat->state, c.state);
  }
  // The length 29 covers 24 bytes of path, a NUL, "--x" and a final NUL; without it the string
  // would end at the first NUL.
  EXPECT_EQ(zp::ProgramNameFromCmdline(std::string("/opt/g/Game Launcher.exe\0--x\0", 29)), "Game Launcher.exe");
}

TEST(ProcessSnapshot, SeesAChildAndItsEnd) {
  zp::ChildSpawnRequest request;
  request.program = "/bin/sleep";
  request.arguments = {"/bin/sleep", "30"};
  zp::ChildProcess child = zp::ChildProcess::Spawn(request);
  ASSERT_TRUE(child.Valid());
  const std::optional<zp::ProcessEntry> entry = zp::ReadProcess(child.Pid());
  ASSERT_TRUE(entry.has_value());
  EXPECT_EQ(entry->name, "sleep");
  bool listed = false;
  for (const zp::ProcessEntry& process : zp::SnapshotProcesses()) listed = listed || process.pid == child.Pid();
  EXPECT_TRUE(listed);
  ASSERT_TRUE(child.Kill());
  const std::optional<zp::ChildExit> exit = child.WaitExit(zeb_test::kPatience);
  ASSERT_TRUE(exit.has_value());
  EXPECT_EQ(exit->kind, zp::ChildExitKind::kSignalled);
  EXPECT_EQ(exit->code, 9);
  EXPECT_FALSE(child.IsRunning());
  // WaitExit has collected the child, so not even a zombie entry is left to read.
  EXPECT_FALSE(zp::ReadProcess(child.Pid()).has_value());
}

TEST(ChildProcess, MissingProgramIsNotFound) {
  std::optional<zp::ChildSpawnError> error;
  zp::ChildSpawnRequest request;
  request.program = "/nonexistent/zeb-game";
  request.arguments = {request.program};
  EXPECT_FALSE(zp::ChildProcess::Spawn(request, &error).Valid());
  EXPECT_EQ(error, zp::ChildSpawnError::kNotFound);
}

}  // namespace
