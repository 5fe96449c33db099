// The agent's start-up as a process: exit codes, debugger lines, console
// signals, the clock guard and the normal end.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "support/sanitizer.h"
#include "entry_support.h"
#include "test_support.h"

using namespace zeb_test;
using namespace std::chrono_literals;

namespace {

// Checked as the start of standard error and, through its length, used to size the pipe in the
// Ctrl+C test, so it must match the agent's output byte for byte.
const char* const kBanner[] = {
    "[ZEB]+---------------------------------------------------------+",
    "[ZEB]|                    ZEB                                  |",
    "[ZEB]+---------------------------------------------------------+",
    "[ZEB]Server starting...",
};

std::string BannerText() {
  std::string text;
  for (const char* line : kBanner) text += std::string(line) + "\n";
  return text;
}

// Signals the process handles (bits of /proc/<pid>/status "SigCgt").
unsigned long long CaughtSignals(pid_t pid) {
  // Bit n-1 of the hexadecimal mask stands for signal n: a handler for SIGINT, number 2, shows as
  // 0x2. stoull skips the tab after the colon, and a process without a status file gives 0.
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("SigCgt:", 0) == 0) return std::stoull(line.substr(7), nullptr, 16);
  }
  return 0;
}

std::size_t CountOf(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  // Each search starts after the last match, so "aa" is found once in "aaa". `part` must not be
  // empty, or the search would not move on.
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++count;
  return count;
}

// Takes what the pipe holds now instead of waiting for more: a read of 0 (no writer left) or -1
// (nothing there) ends the loop. The flag sits on the read end alone, so the child's writes still
// block.
std::string DrainPipe(int fd) {
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof(buffer));
    if (got <= 0) return text;
    text.append(buffer, static_cast<std::size_t>(got));
  }
}

struct Refusal {
  const char* name;
  std::vector<std::string> args;  // "<logs>" stands for the sandbox's log base
  int exit_status;                // as the parent sees it
  const char* debug_line;         // on stderr, or empty
  const char* log_line;           // in the runtime log, or empty (no log at all)
  std::string option_text;        // replaces option.xml when not empty; "-" removes it
};

// The parameters are made before a sandbox exists, so the placeholder is filled in on a copy when
// the test runs.
std::vector<std::string> WithLogs(const AgentSandbox& sandbox, std::vector<std::string> args) {
  for (std::string& arg : args) {
    if (arg == "<logs>") arg = sandbox.LogBase().string();
  }
  return args;
}

class StartupRefusal : public ::testing::TestWithParam<Refusal> {};

TEST_P(StartupRefusal, EndsWithItsExitCodeAndLine) {
  const Refusal& refusal = GetParam();
  AgentSandbox sandbox;
  if (refusal.option_text == "-") {
    std::filesystem::remove(sandbox.OptionFile());
  } else if (!refusal.option_text.empty()) {
    sandbox.WriteOption(refusal.option_text);
  }
  AgentProcess agent(sandbox, WithLogs(sandbox, refusal.args));
  ASSERT_TRUE(agent.Started());
  const ExitStatus status = agent.WaitExit();
  ASSERT_TRUE(status.ended);
  EXPECT_TRUE(status.exited);
  EXPECT_EQ(status.code, refusal.exit_status);
  if (*refusal.debug_line != '\0') {
    // The added newline asks for the end of the line too, so a longer message with the same start
    // does not match.
    EXPECT_NE(agent.Stderr().find(std::string(refusal.debug_line) + "\n"), std::string::npos)
        << agent.Stderr();
  }
  if (*refusal.log_line != '\0') {
    EXPECT_NE(sandbox.RuntimeLog().find(refusal.log_line), std::string::npos)
        << sandbox.RuntimeLog();
  } else {
    EXPECT_EQ(sandbox.RuntimeLog(), "");  // refused before the logs exist
  }
}

const std::vector<std::string> kIdle = {"--start_mode", "START_IDLE", "--proc_mode", "PROC_NORMAL",
                                        "--container_id", "9", "--logdir", "<logs>"};

std::vector<std::string> Idle(std::vector<std::string> extra) {
  std::vector<std::string> args = kIdle;
  args.insert(args.end(), extra.begin(), extra.end());
  return args;
}

const char kParseFailed[] = "[ZEB]Parsing start parameters FAILED!";

// The parent sees the low eight bits of the exit value, so 254, 253 and 255 stand for -2, -3 and
// -1. Cases with kParseFailed end before logging begins. START_AUTO_LOGIN passes that first check
// and is refused later, with the same 254 but a log line. NoGameRoot needs the sample to hold the
// games_root element exactly as written, as ReplaceOnce otherwise returns the text unchanged.
INSTANTIATE_TEST_SUITE_P(
    ExitCodes, StartupRefusal,
    ::testing::Values(
        Refusal{"HelpOnly", {"--help"}, 254, kParseFailed, "", ""},
        Refusal{"PlayerAccount", Idle({"--playeraccount", "someone"}), 254, kParseFailed, "", ""},
        Refusal{"PlayerPassword", Idle({"--playerpwd", "secret"}), 254, kParseFailed, "", ""},
        Refusal{"AddonParam", Idle({"--addonparam", "x"}), 254, kParseFailed, "", ""},
        Refusal{"GameModeWithoutGame",
                {"--start_mode", "START_GAME", "--proc_mode", "PROC_NORMAL", "--container_id",
                 "9", "--logdir", "<logs>"},
                254, kParseFailed, "", ""},
        Refusal{"NoContainerId",
                {"--start_mode", "START_IDLE", "--proc_mode", "PROC_NORMAL", "--logdir", "<logs>"},
                254, kParseFailed, "", ""},
        Refusal{"LowerCaseProcMode",
                {"--start_mode", "START_IDLE", "--proc_mode", "proc_normal", "--container_id",
                 "9", "--logdir", "<logs>"},
                254, kParseFailed, "", ""},
        Refusal{"InputDeviceTwo", Idle({"--inputdevice", "2"}), 254, kParseFailed, "", ""},
        Refusal{"AutoLoginRefusedByLoader",
                {"--start_mode", "START_AUTO_LOGIN", "--game", "5", "--proc_mode", "PROC_NORMAL",
                 "--container_id", "9", "--logdir", "<logs>"},
                254, "", "Starting param error.", ""},
        Refusal{"MissingOptionFile", kIdle, 253, "", "Read option.xml error.", "-"},
        Refusal{"NoGameRoot", kIdle, 255, "", "Prepare GS init param FAILED...",
                ReplaceOnce(SampleOptionText(), "<games_root path=\"/opt/zephorama/games\"/>", "")},
        Refusal{"GameXmlMissing",
                {"--start_mode", "START_GAME", "--game", "5", "--proc_mode", "PROC_NORMAL",
                 "--container_id", "9", "--logdir", "<logs>"},
                255, "", "[StartGame] Game.xml not exist", ""}),
    [](const ::testing::TestParamInfo<Refusal>& info) { return std::string(info.param.name); });

TEST(EntryStartup, WritesDebuggerLinesAndLogsThenRuns) {
  AgentSandbox sandbox;
  AgentProcess agent(sandbox, IdleArgs(sandbox, 123));
  // This line marks the end of start-up; before it, standard error could still be incomplete and
  // the SIGTERM below could meet the default action.
  ASSERT_TRUE(sandbox.WaitForLog("zeb startup OK..."));
  const std::string err = agent.Stderr();
  EXPECT_EQ(err.rfind(BannerText(), 0), 0u) << err;
  const std::string progress =
      "[ZEB]Initlize environment...\n[ZEB]Initlize environment DONE...\n\n"
      "[ZEB]Parsing start parameters...\n";
  EXPECT_NE(err.find(progress), std::string::npos) << err;
  const std::string log = sandbox.RuntimeLog();
  // Each line is looked for in the whole log, so their order is left open here. An idle start is
  // logged as mode 1.
  for (const char* line : {"ZEB_123 lauching...", "Preparing initialize data...",
                           "Prepare ZEB init param Done...",
                           "ZEB Info, ZEB ID: 123,Start mode: 1,Is in VM: 0,Desktop:Default",
                           "InitializeGS end", "GameServer Startup"}) {
    EXPECT_NE(log.find(line), std::string::npos) << line;
  }
  // The engine beside it, and the one line on the missing screen.
  EXPECT_NE(log.find("rtc: ver = rtc-loopback 1.0"), std::string::npos);
  // ChildEnvironment removes DISPLAY, so the notice is due; the count also catches a repeated one.
  EXPECT_EQ(CountOf(log, "there is no screen to capture"), 1u);
  EXPECT_TRUE(agent.Running());
  agent.Signal(SIGTERM);
  const ExitStatus status = agent.WaitExit();
  EXPECT_TRUE(status.exited);
  EXPECT_EQ(status.code, 0);
}

// The engine library is the agent's own part: one that does not load is no
// reason to run on without players, so start-up fails and says why.
TEST(EntryStartup, AnEngineLibraryThatDoesNotLoadFailsTheStartUp) {
  AgentSandbox sandbox(false, SandboxEngine::kNone);
  AgentProcess agent(sandbox, IdleArgs(sandbox, 124));
  const ExitStatus status = agent.WaitExit();
  ASSERT_TRUE(status.ended);
  EXPECT_TRUE(status.exited);
  EXPECT_EQ(status.code, 255);
  const std::string log = sandbox.RuntimeLog();
  // The expected message holds the full path, which shows that the library is looked for beside
  // the executable, followed by the loader's own text.
  const std::string engine = (sandbox.Executable().parent_path() / "jqrtc.so").string();
  EXPECT_NE(log.find("can not load rtc dll, error:" + engine + ": cannot open shared object file"), std::string::npos)
      << log;
  // The cause must be logged before the general failure. Both positions are checked first, because
  // npos is the largest value and would pass as the later one.
  const auto refused = log.find("WebRtc Init Error...");
  const auto failed = log.find("Initializing FAILED");
  ASSERT_NE(refused, std::string::npos) << log;
  ASSERT_NE(failed, std::string::npos) << log;
  EXPECT_LT(refused, failed);
  EXPECT_EQ(log.find("zeb startup OK..."), std::string::npos);
}

class ConsoleClose : public ::testing::TestWithParam<int> {};

TEST_P(ConsoleClose, EndsWithZero) {
  AgentSandbox sandbox;
  AgentProcess agent(sandbox, IdleArgs(sandbox, 11));
  // Spawn resets SIGHUP and SIGTERM to their defaults, so a signal sent before the handlers are in
  // place would kill the agent and leave `exited` false.
  ASSERT_TRUE(sandbox.WaitForLog("zeb startup OK..."));
  agent.Signal(GetParam());
  const ExitStatus status = agent.WaitExit();
  ASSERT_TRUE(status.ended);
  EXPECT_TRUE(status.exited);
  EXPECT_EQ(status.code, 0);
}

INSTANTIATE_TEST_SUITE_P(HangupAndTerminate, ConsoleClose, ::testing::Values(SIGHUP, SIGTERM),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return std::string(info.param == SIGHUP ? "Hangup" : "Terminate");
                         });

// Ctrl+C between the start of the entry point and the crash handler only
// prints a message. The agent is held inside that window: its standard error
// is a pipe with room for the banner only, so it blocks on the next line.
TEST(EntryInterrupt, CtrlCBeforeCrashHandlerOnlyPrintsMessage) {
  if (kUnderThreadSanitizer) {
    GTEST_SKIP() << "ThreadSanitizer defers an asynchronous signal's handler to the receiving "
                    "thread's next intercepted call; the SIGINT message then fails to appear "
                    "in about one run of four";
  }
  AgentSandbox sandbox;
  // The next line, "[ZEB]Initlize environment..." with its newline, has 29 bytes and does not fit
  // in the 10 left, so the agent stops in that write until DrainPipe makes space.
  const int room = static_cast<int>(BannerText().size()) + 10;
  AgentProcess agent(sandbox, IdleArgs(sandbox, 12), {}, room);
  ASSERT_TRUE(agent.Started());
  constexpr unsigned long long kInterruptBit = 1ull << (SIGINT - 1);
  // Without its handler SIGINT would end the agent, so the test waits until the mask shows bit 0x2
  // before it sends the signal.
  ASSERT_TRUE(WaitUntil([&] { return (CaughtSignals(agent.pid()) & kInterruptBit) != 0; },
                        kStartBound));
  agent.Signal(SIGINT);
  // The message goes to standard output, a file, and so gets through while standard error is
  // stuck.
  EXPECT_TRUE(agent.WaitForStdout("You can not exit the program by CTRL+C.\n"));
  EXPECT_EQ(sandbox.RuntimeLog(), "");  // still held before the logs
  std::string err = DrainPipe(agent.StderrPipe());
  ASSERT_TRUE(sandbox.WaitForLog("zeb startup OK..."));
  err += DrainPipe(agent.StderrPipe());
  // The filler from FillPipe comes first in the pipe, so the banner is searched for and not
  // expected at position 0.
  EXPECT_NE(err.find(BannerText() + "[ZEB]Initlize environment..."), std::string::npos);
  agent.Signal(SIGTERM);
  const ExitStatus status = agent.WaitExit();
  EXPECT_TRUE(status.exited);
  EXPECT_EQ(status.code, 0);
}

struct ClockCase {
  const char* name;
  std::chrono::minutes ahead;  // executable's last write ahead of the clock
  bool starts;
};

class ClockGuard : public ::testing::TestWithParam<ClockCase> {};

TEST_P(ClockGuard, RefusesAnExecutableTwoDaysAhead) {
  const ClockCase& test = GetParam();
  // A private copy is needed because a hard link shares its write time with the built executable,
  // which the next step would then change for other tests too.
  AgentSandbox sandbox(true);
  std::filesystem::last_write_time(
      sandbox.Executable(), std::filesystem::file_time_type::clock::now() + test.ahead);
  AgentProcess agent(sandbox, IdleArgs(sandbox, 13));
  if (test.starts) {
    ASSERT_TRUE(sandbox.WaitForLog("zeb startup OK..."));
    agent.Signal(SIGTERM);
  }
  const ExitStatus status = agent.WaitExit();
  ASSERT_TRUE(status.ended);
  EXPECT_TRUE(status.exited);
  EXPECT_EQ(status.code, test.starts ? 0 : 255);
  if (!test.starts) {
    EXPECT_EQ(agent.Stderr(), BannerText());  // nothing of its own
  }
}

// Whole days count: 47 hours are one day and pass, 48 hours are two and are refused. The five
// extra minutes cover the time between stamping the file and the agent's check, which would leave
// exactly 48 hours just short.
INSTANTIATE_TEST_SUITE_P(
    Days, ClockGuard,
    ::testing::Values(ClockCase{"FortySevenHours", std::chrono::hours(47), true},
                      ClockCase{"FortyEightHours", std::chrono::hours(48) + std::chrono::minutes(5),
                                false}),
    [](const ::testing::TestParamInfo<ClockCase>& info) { return std::string(info.param.name); });

// The one path to the normal end today: a protected file changes, the check
// forces the quit, the quit event quits the game and the process ends with 0
// after its logs are written. The check runs 15 s after the start.
TEST(EntryNormalEnd, ProtectedFileChangeQuitsAndEndsWithZero) {
  AgentSandbox sandbox;
  const std::filesystem::path guarded = sandbox.folder() / "guarded.bin";
  WriteFile(guarded, "original content");
  // The sample's protected path is swapped for a file the test owns. This and the original content
  // must be in place before the agent starts, so that the later write counts as a change.
  sandbox.WriteOption(ReplaceOnce(SampleOptionText(), "/opt/zephorama/games/protected",
                                  guarded.string()));
  AgentProcess agent(sandbox, IdleArgs(sandbox, 14));
  ASSERT_TRUE(sandbox.WaitForLog("zeb startup OK..."));
  WriteFile(guarded, "changed content");
  // Twice the usual bound: the wait before the check and the delay of the forced quit come on top
  // of a slow machine.
  const ExitStatus status = agent.WaitExit(60s);
  ASSERT_TRUE(status.ended);
  EXPECT_TRUE(status.exited);
  EXPECT_EQ(status.code, 0);
  const std::string log = sandbox.RuntimeLog();
  std::size_t at = 0;
  for (const char* line : {"Force quit, GS will Quit after 2000", "CGameStartManager::QuitGame",
                           "QuitGame success,close process"}) {
    // The search goes on from the last match, so the three lines must appear in this order. After
    // a miss `at` is npos and later searches would fail as well, hence the break.
    at = log.find(line, at);
    EXPECT_NE(at, std::string::npos) << line;
    if (at == std::string::npos) break;
  }
}

}  // namespace
