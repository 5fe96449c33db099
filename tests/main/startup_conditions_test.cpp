// The real agent started under hostile conditions: closed or broken standard
// streams, a background job of a terminal, special and oversized
// configuration files, log and redirect folders that cannot be made.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "entry_support.h"
#include "test_support.h"

using namespace zeb_test;
using namespace std::chrono_literals;

namespace {

// Tests that expect a working start wait for this text in a log before they inspect or signal the
// agent; tests of a refused start wait for its exit instead.
const char kStarted[] = "zeb startup OK...";

// Uses the non-throwing overload, so a link that is missing or unreadable gives an empty string. A
// comparison against an expected path then fails normally instead of ending the test with an
// exception.
std::string LinkTarget(const fs::path& link) {
  std::error_code error;
  const fs::path target = fs::read_symlink(link, error);
  return error ? std::string() : target.string();
}

// On Linux each open descriptor appears as a link in this folder, and a closed one has no entry,
// which LinkTarget turns into an empty string.
std::string DescriptorTarget(pid_t pid, int fd) {
  return LinkTarget("/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd));
}

// The one-letter state of /proc/<pid>/stat ('T' when stopped).
char ProcessState(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // The command name stands in parentheses before the state and may itself contain spaces or a
  // closing parenthesis, so the last one is searched for. In "12 (a) b) S 1" it is at index 8, and
  // index 10 holds the state S.
  const std::size_t close = text.rfind(')');
  // A process that is gone leaves the text empty and gives '?'. The npos test must come first,
  // because npos + 2 would wrap round to a small index.
  return close == std::string::npos || close + 2 >= text.size() ? '?' : text[close + 2];
}

// ASSERT_TRUE leaves only this helper, not the calling test, and needs a void function. It stops
// here when the agent is still running, since the exit fields mean something only after an end;
// `exited` then tells a normal exit from death by a signal.
void ExpectExitZeroOn(AgentProcess& agent, int signal_number) {
  agent.Signal(signal_number);
  const ExitStatus status = agent.WaitExit();
  ASSERT_TRUE(status.ended);
  EXPECT_TRUE(status.exited) << "signal " << status.signal_number;
  EXPECT_EQ(status.code, 0);
}

// ---- standard descriptors missing at start ----

struct ClosedCase {
  const char* name;
  // Used twice: as the descriptors the agent is started without, and as the list checked
  // afterwards.
  std::vector<int> closed;
  int signal_number;
};

class ClosedStandardStreams : public ::testing::TestWithParam<ClosedCase> {};

// A missing descriptor is filled with /dev/null before anything else opens a
// file, so no internal pipe can become "standard input" of the console.
TEST_P(ClosedStandardStreams, AreNullDevicesAndStopRequestsEndWithZero) {
  const ClosedCase& test = GetParam();
  AgentSandbox sandbox;
  AgentLaunch launch;
  launch.closed = test.closed;
  AgentProcess agent(sandbox, IdleArgs(sandbox, 31), {}, launch);
  ASSERT_TRUE(sandbox.WaitForLog(kStarted));
  // Looked up only after the started line was logged, so the check does not race with the agent's
  // own setup of its descriptors.
  for (int fd : test.closed) EXPECT_EQ(DescriptorTarget(agent.pid(), fd), "/dev/null") << fd;
  ExpectExitZeroOn(agent, test.signal_number);
}

// The last argument turns each case's name into the test name, so names must be unique within the
// suite and hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    StartedWithout, ClosedStandardStreams,
    ::testing::Values(ClosedCase{"InputThenTerminate", {STDIN_FILENO}, SIGTERM},
                      ClosedCase{"InputThenHangup", {STDIN_FILENO}, SIGHUP},
                      ClosedCase{"AllThreeThenTerminate",
                                 {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO},
                                 SIGTERM}),
    [](const ::testing::TestParamInfo<ClosedCase>& info) { return std::string(info.param.name); });

// ---- standard output or error a pipe nobody reads any more ----

struct BrokenCase {
  const char* name;
  bool output;
  bool error;
};

class BrokenPipeStreams : public ::testing::TestWithParam<BrokenCase> {};

// A write to a pipe without a reader raises SIGPIPE, whose default action kills the process. An
// agent that left that default in place would die while starting, before the started line or the
// exit code checked at the end.
TEST_P(BrokenPipeStreams, WritingNeverEndsTheAgent) {
  const BrokenCase& test = GetParam();
  AgentSandbox sandbox;
  int pipe_fds[2];
  // O_CLOEXEC makes both numbers close at exec, so a started program does not keep a stray end of
  // the pipe under them.
  ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
  ::close(pipe_fds[0]);  // every write to the pipe fails from now on
  AgentLaunch launch;
  // With both flags set, output and error share the one write end.
  if (test.output) launch.output = pipe_fds[1];
  if (test.error) launch.error = pipe_fds[1];
  AgentProcess agent(sandbox, IdleArgs(sandbox, 32), {}, launch);
  ::close(pipe_fds[1]);
  ASSERT_TRUE(sandbox.WaitForLog(kStarted)) << sandbox.RuntimeLog();
  EXPECT_NE(sandbox.RuntimeLog().find("GameServer Startup"), std::string::npos);
  ExpectExitZeroOn(agent, SIGTERM);
}

INSTANTIATE_TEST_SUITE_P(
    Streams, BrokenPipeStreams,
    ::testing::Values(BrokenCase{"Output", true, false}, BrokenCase{"Error", false, true},
                      BrokenCase{"Both", true, true}),
    [](const ::testing::TestParamInfo<BrokenCase>& info) { return std::string(info.param.name); });

// ---- a background job of an interactive terminal ----

fs::path BackgroundJobScript() { return fs::path(ZEB_REPOSITORY_DIR) / "tests" / "main" / "background_job.py"; }

// Ends the job script (and with it the agent) before the process owner
// would kill the script alone.
struct JobEnd {
  // Held by reference, so the launcher must outlive this object.
  AgentProcess& launcher;
  ~JobEnd() {
    launcher.CloseInput();
    launcher.WaitExit(kExitBound);
  }
};

// The process started here is the Python script, which runs the agent as its job. The agent's pid
// and exit code are therefore read from the script's output, and what the agent prints from the
// terminal log.
TEST(BackgroundTerminalJob, NeitherFlushesNorReadsUntilBroughtToTheForeground) {
  AgentSandbox sandbox;
  const fs::path terminal_log = sandbox.folder() / "terminal.log";
  AgentLaunch launch;
  launch.launcher = {"python3", BackgroundJobScript().string()};
  AgentProcess launcher(sandbox, IdleArgs(sandbox, 33), {{"JOB_TERMINAL_LOG", terminal_log.string()}},
                        launch);
  // Declared after `launcher` and so destroyed before it, also when an ASSERT leaves the test
  // early.
  JobEnd end{launcher};
  ASSERT_TRUE(launcher.WaitForStdout("job "));
  // Skips the four characters of "job "; stoi then stops at the first character that is not a
  // digit, so "job 4711\n" gives 4711.
  const pid_t agent = std::stoi(launcher.Stdout().substr(launcher.Stdout().find("job ") + 4));

  // Stopped by SIGTTOU on a flush of the terminal, the agent would never get here.
  ASSERT_TRUE(sandbox.WaitForLog(kStarted)) << "state " << ProcessState(agent);
  // A line typed for the foreground shell is left alone by the background job.
  launcher.WriteInput("type help\n");
  // Here a true result is the failure, so a passing run waits the full 500 ms. Reading the
  // terminal from the background would either stop the agent with SIGTTIN, seen as state T, or, if
  // it got the line, show the command in the terminal log.
  const bool read_in_background = WaitUntil(
      [&] { return ProcessState(agent) == 'T' || ReadFile(terminal_log).find("cmd: help") !=
                                                      std::string::npos; },
      500ms);
  EXPECT_FALSE(read_in_background) << "state " << ProcessState(agent);

  // The help command is not typed again: its appearance now shows that the earlier line was still
  // there to be read once the job came to the foreground.
  launcher.WriteInput("fg\n");
  EXPECT_TRUE(WaitUntil(
      [&] { return ReadFile(terminal_log).find("cmd: help") != std::string::npos; }, kStartBound))
      << ReadFile(terminal_log);
  ::kill(agent, SIGTERM);
  EXPECT_TRUE(launcher.WaitForStdout("exit ", kExitBound));
  // The newline belongs to the searched text so that the whole exit code is matched, not just its
  // first digit.
  EXPECT_NE(launcher.Stdout().find("exit 0\n"), std::string::npos) << launcher.Stdout();
}

// ---- configuration files that are special, too large or too deep ----

fs::path ContainerFile(const AgentSandbox& sandbox) {
  return sandbox.Root() / "qz-config" / "container_config.xml";
}

// The existing file has to go first, because mkfifo fails when the path is taken. A plain open of
// the FIFO for reading would block, as no test opens it for writing.
void MakeFifo(const fs::path& path) {
  fs::remove(path);
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
}

// The link must replace the file, as creating it over an existing path fails. Reading through it
// never reaches an end of file.
void LinkToZeroDevice(const fs::path& path) {
  fs::remove(path);
  fs::create_symlink("/dev/zero", path);
}

// Opens all elements before closing them, so a depth of 2 gives <n><n></n></n>. The text stays
// well-formed, which leaves the depth as the only reason to refuse it.
std::string Nested(std::size_t depth) {
  std::string text;
  for (std::size_t i = 0; i < depth; ++i) text += "<n>";
  for (std::size_t i = 0; i < depth; ++i) text += "</n>";
  return text;
}

struct ConfigCase {
  const char* name;
  // A plain function pointer, so the lambdas in the table cannot capture anything and get the
  // sandbox as their argument. It spoils one file of an otherwise usable sandbox.
  void (*prepare)(const AgentSandbox& sandbox);
  const char* cause;  // the log line naming the cause
  const char* refusal;
};

const char kLocalRefused[] = " Can not open local config file...";
const char kGlobalRefused[] = " Can not open global config file...";

class RefusedConfigFile : public ::testing::TestWithParam<ConfigCase> {};

// Refused at once (a FIFO or /dev/zero used to hang the start or eat all
// memory, deep nesting overflowed the stack) as a file that cannot be read.
TEST_P(RefusedConfigFile, EndsAsAnOptionFileReadError) {
  const ConfigCase& test = GetParam();
  AgentSandbox sandbox;
  // Must come before the agent is constructed, since the configuration is read during the start.
  test.prepare(sandbox);
  AgentProcess agent(sandbox, IdleArgs(sandbox, 34));
  const ExitStatus status = agent.WaitExit();
  ASSERT_TRUE(status.ended);
  EXPECT_TRUE(status.exited);
  EXPECT_EQ(status.code, 253);
  const std::string log = sandbox.RuntimeLog();
  const std::size_t cause = log.find(test.cause);
  EXPECT_NE(cause, std::string::npos) << log;
  // Searching from `cause` demands that the general refusal follows the specific reason. If the
  // reason is missing, the search starts at npos and fails as well.
  EXPECT_NE(log.find(test.refusal, cause), std::string::npos) << log;
  EXPECT_NE(log.find("Read option.xml error."), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Files, RefusedConfigFile,
    ::testing::Values(
        ConfigCase{"OptionFifo", [](const AgentSandbox& s) { MakeFifo(s.OptionFile()); },
                   " local config file is not a regular file: ", kLocalRefused},
        ConfigCase{"OptionZeroDevice",
                   [](const AgentSandbox& s) { LinkToZeroDevice(s.OptionFile()); },
                   " local config file is not a regular file: ", kLocalRefused},
        ConfigCase{"OptionTooLarge",
                   [](const AgentSandbox& s) {
                     // 4 << 20 is 4194304, so the spaces alone reach the limit named in the log
                     // line, and the sample text and comment marks push the file over it. Padding
                     // inside an XML comment keeps the document valid.
                     s.WriteOption(SampleOptionText() + "<!--" + std::string(4 << 20, ' ') +
                                   "-->");
                   },
                   " local config file is larger than 4194304 bytes: ", kLocalRefused},
        ConfigCase{"OptionTooDeep",
                   [](const AgentSandbox& s) {
                     // Puts the 40000 levels just before the closing tag, inside the root element,
                     // so the file is valid XML far beyond the 64 levels allowed.
                     s.WriteOption(ReplaceOnce(SampleOptionText(), "</set>",
                                               Nested(40000) + "</set>"));
                   },
                   " local config file nests elements deeper than 64: ", kLocalRefused},
        ConfigCase{"OptionNotXml",
                   [](const AgentSandbox& s) { s.WriteOption("<set>\n<version></set>\n"); },
                   "config/option.xml(3): unexpected end of data",
                   kLocalRefused},
        ConfigCase{"ContainerFifo", [](const AgentSandbox& s) { MakeFifo(ContainerFile(s)); },
                   " global config file is not a regular file: ", kGlobalRefused},
        ConfigCase{"ContainerZeroDevice",
                   [](const AgentSandbox& s) { LinkToZeroDevice(ContainerFile(s)); },
                   " global config file is not a regular file: ", kGlobalRefused},
        ConfigCase{"ContainerTooDeep",
                   [](const AgentSandbox& s) {
                     // Replaces the whole file with one root element around the nested ones.
                     WriteFile(ContainerFile(s), "<container>" + Nested(40000) + "</container>");
                   },
                   " global config file nests elements deeper than 64: ", kGlobalRefused}),
    [](const ::testing::TestParamInfo<ConfigCase>& info) { return std::string(info.param.name); });

// A protected path that is a FIFO or a device is left out with a warning,
// as an unreadable file; the start goes on.
TEST(SpecialProtectedFile, IsLeftOutAndTheAgentStarts) {
  AgentSandbox sandbox;
  const fs::path guarded = sandbox.folder() / "guarded";
  fs::create_directories(guarded);
  WriteFile(guarded / "game.bin", "abc");
  ASSERT_EQ(::mkfifo((guarded / "pipe").c_str(), 0600), 0);
  fs::create_symlink("/dev/zero", guarded / "zero");
  // Points the sample's protected path at the prepared folder, which holds one regular file beside
  // the FIFO and the device link.
  sandbox.WriteOption(ReplaceOnce(SampleOptionText(), "/opt/zephorama/games/protected",
                                  guarded.string()));
  AgentProcess agent(sandbox, IdleArgs(sandbox, 35));
  ASSERT_TRUE(sandbox.WaitForLog(kStarted)) << sandbox.RuntimeLog();
  const std::string log = sandbox.RuntimeLog();
  for (const char* name : {"pipe", "zero"}) {
    EXPECT_NE(log.find("path file:" + (guarded / name).string() + " md5 failed."),
              std::string::npos)
        << name;
  }
  // The regular file still gets its checksum, which shows that the special entries beside it do
  // not end the scan of the folder.
  EXPECT_NE(log.find("path file:" + (guarded / "game.bin").string() + ", md5:"),
            std::string::npos);
  ExpectExitZeroOn(agent, SIGTERM);
}

// ---- a log folder that cannot be created ----

std::string LogsBesideExecutable(const AgentSandbox& sandbox) {
  std::string log;
  std::error_code error;
  // The iterator built with an error code equals the end when the folder does not exist yet, so
  // the result is empty and a caller can keep polling.
  for (const auto& entry :
       fs::recursive_directory_iterator(sandbox.Executable().parent_path() / "log", error)) {
    // rfind with position 0 tests for a prefix. All matching files are joined, in no particular
    // order.
    if (entry.path().filename().string().rfind("ZEBID", 0) == 0) log += ReadFile(entry.path());
  }
  return log;
}

// The folder is asked for below a plain file, where no folder can be made.
std::vector<std::string> ArgsWithLogdirBelowAFile(const AgentSandbox& sandbox, long long id) {
  WriteFile(sandbox.folder() / "plain-file", "x");
  std::vector<std::string> args = IdleArgs(sandbox, id);
  // Relies on IdleArgs putting the log folder last; an argument added behind it there would be
  // overwritten instead.
  args.back() = (sandbox.folder() / "plain-file" / "logs").string();
  return args;
}

TEST(UnusableLogFolder, FallsBackToTheLogFolderBesideTheExecutable) {
  AgentSandbox sandbox;
  AgentProcess agent(sandbox, ArgsWithLogdirBelowAFile(sandbox, 36));
  // Polls the fallback folder directly, because the requested one cannot come into being.
  ASSERT_TRUE(WaitUntil([&] { return LogsBesideExecutable(sandbox).find(kStarted) !=
                                     std::string::npos; },
                        kStartBound))
      << agent.Stderr();
  const std::string log = LogsBesideExecutable(sandbox);
  EXPECT_NE(log.find("L:'WARN '"), std::string::npos);
  EXPECT_NE(log.find("[InitLogs] log folder " + (sandbox.folder() / "plain-file/logs").string()),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("can not be created, logs go to " +
                     (sandbox.Executable().parent_path() / "log").string()),
            std::string::npos)
      << log;
  ExpectExitZeroOn(agent, SIGTERM);
}

TEST(UnusableLogFolder, WithoutAnyFolderTheStartFailsWithTheReasonOnStderr) {
  AgentSandbox sandbox;
  // A plain file takes the place of the fallback folder, so both locations fail and standard error
  // is the only place left to look for the reason.
  WriteFile(sandbox.Executable().parent_path() / "log", "not a folder");
  AgentProcess agent(sandbox, ArgsWithLogdirBelowAFile(sandbox, 37));
  const ExitStatus status = agent.WaitExit();
  ASSERT_TRUE(status.ended);
  EXPECT_TRUE(status.exited);
  EXPECT_EQ(status.code, 255);
  EXPECT_NE(agent.Stderr().find("[ZEB]Can not create log folder " +
                                (sandbox.folder() / "plain-file/logs").string()),
            std::string::npos)
      << agent.Stderr();
  // The system's text for ENOTDIR, which creating a folder below a plain file produces.
  EXPECT_NE(agent.Stderr().find("Not a directory"), std::string::npos) << agent.Stderr();
}

}  // namespace
