// The crash handler: the record's layout, records left for the collector by
// the real agent on each fatal signal, and the in-process fatal events
// (terminate, allocation failure, abort, faults on other threads, a stack
// overflow) run as death tests.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <new>
#include <optional>
#include <sstream>
#include <thread>

#include "entry_support.h"
#include "common/CrashRecord.h"
#include "common/StoppableWorker.h"
#include "main/CCrashHandler.h"
#include "platform/agent_thread.h"
#include "platform/shared_memory.h"
#include "support/sanitizer.h"
#include "test_support.h"

// Checks crash records at three levels. The layout tests encode and decode a record in memory. The
// agent tests start a collector first, wait until it is ready, then signal a real agent and
// compare what the collector printed with the agent's process id, thread and exit code. The death
// tests crash a child of this process and read its record back through a shared memory block that
// parent and child open by the same name. Container ids tie the two sides of each exchange
// together, so every block name comes from one.
extern char** environ;

namespace zg = Zephorama::GAMESERVER;
namespace zp = Zephorama::platform;
using namespace zeb_test;
using namespace std::chrono_literals;

namespace {

TEST(CrashRecordLayout, FieldsAtFixedOffsetsLittleEndian) {
  unsigned char out[zg::kCrashRecordSize];
  // The 0xAA fill makes stale bytes visible: the zero check after the text passes only if the
  // encoder clears the rest itself.
  std::memset(out, 0xAA, sizeof(out));
  const std::string text = "dump folder";
  zg::EncodeCrashRecord(0x01020304, 0x0A0B0C0D, 0x11223344, -2, text.c_str(), text.size(), out);
  // Process id, thread id and pointers take 4 bytes each, then the container id takes 8. So
  // 0x01020304 starts with 04, and -2 is sign-extended to FE followed by seven FF. The text starts
  // at byte 20.
  const unsigned char head[20] = {0x04, 0x03, 0x02, 0x01, 0x0D, 0x0C, 0x0B, 0x0A, 0x44, 0x33,
                                  0x22, 0x11, 0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  EXPECT_EQ(std::memcmp(out, head, sizeof(head)), 0);
  EXPECT_EQ(std::memcmp(out + 20, text.c_str(), text.size()), 0);
  for (std::size_t i = 20 + text.size(); i < zg::kCrashRecordSize; ++i) ASSERT_EQ(out[i], 0) << i;

  const zg::CrashRecord record = zg::DecodeCrashRecord(out);
  EXPECT_EQ(record.process_id, 0x01020304u);
  EXPECT_EQ(record.container_id, -2);
  EXPECT_EQ(record.text, text);
}

TEST(CrashRecordLayout, LongTextIsCutAndStaysTerminated) {
  unsigned char out[zg::kCrashRecordSize];
  const std::string text(300, 'x');
  zg::EncodeCrashRecord(1, 2, 3, 4, text.c_str(), text.size(), out);
  // Of the 300 characters 259 survive, because the last byte of the record is kept for the
  // terminator.
  EXPECT_EQ(zg::DecodeCrashRecord(out).text, std::string(259, 'x'));
  EXPECT_EQ(out[zg::kCrashRecordSize - 1], 0);
  // A null text with a length of 5 must not be read. The buffer still holds the x characters of
  // the previous call, so the empty result also shows that the old text is gone.
  zg::EncodeCrashRecord(1, 2, 3, 4, nullptr, 5, out);
  EXPECT_EQ(zg::DecodeCrashRecord(out).text, "");
}

TEST(CrashRecordLayout, BlockNameCarriesTheContainerId) {
  EXPECT_EQ(zg::CrashBlockName(7), "DmpSharedMemory7");
  EXPECT_EQ(zg::CrashBlockName(42), "DmpSharedMemory42");
  EXPECT_EQ(zg::CrashBlockName(-3), "DmpSharedMemory-3");
}

// ---- the real agent with the test collector ----

// A container id of this test process's own, so parallel runs never share a
// block name.
long long UniqueContainerId(int index) { return 7000000LL + ::getpid() * 10LL + index; }

struct Collected {
  bool found = false;
  unsigned long pid = 0, tid = 0, pointers = 0;
  long long container = 0;
  std::string text;
  int tail_zero = 0;
};

// Reads the fields after "record " as name=value words split at white space, in any order, and
// skips names it does not know. For example "pid=12 text= tail_zero=1" gives 12, an empty text and
// 1. Without a record, found stays false; a value that is not a number makes the conversion throw.
Collected ParseCollectorOutput(const std::string& out) {
  Collected result;
  const std::size_t at = out.find("record ");
  if (at == std::string::npos) return result;
  std::istringstream line(out.substr(at + 7));
  std::string field;
  while (line >> field) {
    const std::size_t equals = field.find('=');
    const std::string name = field.substr(0, equals);
    const std::string value = field.substr(equals + 1);
    if (name == "pid") result.pid = std::stoul(value);
    if (name == "tid") result.tid = std::stoul(value);
    if (name == "pointers") result.pointers = std::stoul(value);
    if (name == "container") result.container = std::stoll(value);
    if (name == "text") result.text = value;
    if (name == "tail_zero") result.tail_zero = std::stoi(value);
  }
  result.found = true;
  return result;
}

// The collector program as a child, its output in a file.
class Collector {
 public:
  Collector(const AgentSandbox& sandbox, long long container_id)
      : out_(sandbox.folder() / "collector.out") {
    std::string program = ZEB_CRASH_COLLECTOR_PATH;
    std::string id = std::to_string(container_id);
    std::string option = "--timeout-ms";
    std::string timeout = "60000";
    // posix_spawn takes mutable argument strings, so they are held in local variables that live
    // past the call.
    char* argv[] = {program.data(), id.data(), option.data(), timeout.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child opens the file as its own standard output, which lets WaitReady and Output read it
    // at any time without a pipe that could fill up.
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out_.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv, environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  // Kills and reaps a collector that is still running, for instance after a failed assertion. Once
  // WaitDone has reaped it, the process id may belong to another process and must not be
  // signalled.
  ~Collector() {
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  bool WaitReady() const {
    return WaitUntil([&] { return ReadFile(out_).find("ready ") != std::string::npos; },
                     kStartBound);
  }
  bool WaitDone() {
    int raw = 0;
    // With WNOHANG waitpid returns 0 while the collector runs, so the poll ends only when the
    // child has been reaped or the bound is reached. A collector that was killed or ended with
    // another code than 0 counts as a failure.
    reaped_ = WaitUntil([&] { return ::waitpid(pid_, &raw, WNOHANG) == pid_; }, kExitBound);
    return reaped_ && WIFEXITED(raw) && WEXITSTATUS(raw) == 0;
  }
  std::string Output() const { return ReadFile(out_); }

 private:
  std::filesystem::path out_;
  pid_t pid_ = -1;
  bool reaped_ = false;
};

struct SignalCase {
  const char* name;
  int signal_number;
  bool check_thread;  // needs a wait long enough to look at the agent's threads
};

class AgentCrash : public ::testing::TestWithParam<SignalCase> {};

TEST_P(AgentCrash, RecordForTheCollectorThenExitOne) {
  const SignalCase& test = GetParam();
  AgentSandbox sandbox;
  // The last digit keeps the cases apart: on Linux SIGSEGV is 11 and gives 1, SIGINT gives 2,
  // SIGABRT 6. Index 9 belongs to the test without a collector and 0 to the death tests. An index
  // of 10 or more would run into the ids of the next process.
  const long long id = UniqueContainerId(test.signal_number % 10);
  Collector collector(sandbox, id);
  // The collector has to be ready before the agent starts, since the agent logs during its startup
  // whether it can handle exceptions.
  ASSERT_TRUE(collector.WaitReady());
  // Long enough to see the reporting thread alive during the wait.
  const char* wait_ms = test.check_thread ? "3000" : "300";
  AgentProcess agent(sandbox, IdleArgs(sandbox, id), {{"ZEB_CRASH_WAIT_MS", wait_ms}});
  ASSERT_TRUE(sandbox.WaitForLog("zeb startup OK..."));
  EXPECT_NE(sandbox.RuntimeLog().find("Ready to handle exception"), std::string::npos);
  agent.Signal(test.signal_number);
  ASSERT_TRUE(collector.WaitDone()) << collector.Output();
  const Collected record = ParseCollectorOutput(collector.Output());
  ASSERT_TRUE(record.found) << collector.Output();
  // This look at /proc must come before WaitExit: the thread's entry exists only while the agent
  // is still in its 3000 ms wait.
  if (test.check_thread) {
    const bool thread_alive = std::filesystem::exists(
        "/proc/" + std::to_string(agent.pid()) + "/task/" + std::to_string(record.tid));
    EXPECT_TRUE(thread_alive) << "thread " << record.tid << " of the agent, waiting";
  }
  EXPECT_EQ(record.pid, static_cast<unsigned long>(agent.pid()));
  EXPECT_NE(record.pointers, 0u);
  EXPECT_EQ(record.container, id);
  EXPECT_EQ(record.text, "");
  EXPECT_EQ(record.tail_zero, 1);
  const ExitStatus status = agent.WaitExit();
  ASSERT_TRUE(status.ended);
  // The agent has to leave by a normal exit with code 1; death by the signal itself would leave
  // exited false.
  EXPECT_TRUE(status.exited);
  EXPECT_EQ(status.code, 1);
}

// Only the first case pays for the long wait; the others use 300 ms. The lambda turns the name
// into the test's suffix, so names must be unique and free of spaces.
INSTANTIATE_TEST_SUITE_P(
    FatalSignals, AgentCrash,
    ::testing::Values(SignalCase{"Segmentation", SIGSEGV, true},
                      SignalCase{"Interrupt", SIGINT, false}, SignalCase{"Abort", SIGABRT, false},
                      SignalCase{"FloatingPoint", SIGFPE, false},
                      SignalCase{"IllegalInstruction", SIGILL, false},
                      SignalCase{"BusError", SIGBUS, false}),
    [](const ::testing::TestParamInfo<SignalCase>& info) { return std::string(info.param.name); });

// Without the collector's block nothing is written and nothing waits, even
// with the default one-hour wait.
TEST(AgentCrashWithoutCollector, EndsAtOnceWithExitOne) {
  AgentSandbox sandbox;
  AgentProcess agent(sandbox, IdleArgs(sandbox, UniqueContainerId(9)));
  ASSERT_TRUE(sandbox.WaitForLog("zeb startup OK..."));
  EXPECT_NE(sandbox.RuntimeLog().find("CAN NOT handle exception!!!"), std::string::npos);
  agent.Signal(SIGSEGV);
  const ExitStatus status = agent.WaitExit();
  ASSERT_TRUE(status.ended);
  EXPECT_TRUE(status.exited);
  EXPECT_EQ(status.code, 1);
}

// ---- fatal events inside a process, as death tests ----

// The death-test child reruns the test body, so the block and its name must
// be the same there: the name travels in the environment.
class CrashInProcess : public ::testing::Test {
 protected:
  // Runs in the parent and again in each death-test child, because the threadsafe style starts the
  // test program anew. The parent finds no variable, chooses the id and becomes the owner; the
  // child inherits the variable and opens the same block.
  void SetUp() override {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const char* inherited = std::getenv("ZEB_TEST_CRASH_CONTAINER");
    if (inherited == nullptr) {
      ::setenv("ZEB_TEST_CRASH_CONTAINER", std::to_string(UniqueContainerId(0)).c_str(), 1);
      owner_ = true;
    }
    container_id_ = std::stoll(std::getenv("ZEB_TEST_CRASH_CONTAINER"));
    ::setenv("ZEB_CRASH_WAIT_MS", "0", 1);
    std::optional<zp::SharedMemoryMapping> block =
        zp::CreateSharedMemory(zg::CrashBlockName(container_id_), 600);
    ASSERT_TRUE(block);
    block_ = std::move(*block);
    // The 0xFF fill lets the parent tell an untouched block from a written one, and shows where
    // the clearing stops.
    if (owner_) std::memset(block_.address(), 0xFF, block_.size());
  }
  void TearDown() override {
    block_.Reset();
    if (owner_) {
      zp::RemoveSharedMemory(zg::CrashBlockName(container_id_));
      ::unsetenv("ZEB_TEST_CRASH_CONTAINER");
    }
    ::unsetenv("ZEB_CRASH_WAIT_MS");
  }

  // Called only inside the EXPECT_EXIT statements, so the handlers are installed in the child and
  // the parent keeps its own signal behaviour.
  void Install() {
    static zg::CCrashHandler handler;  // lives until the process ends
    handler.Install("collector-text", container_id_);
  }

  zg::CrashRecord Record() const {
    return zg::DecodeCrashRecord(block_.bytes());
  }

  // Runs in the parent after the child has ended. A process id of 0xFFFFFFFF would be the
  // untouched fill, and the parent's own id would mean that the wrong process wrote the record.
  void ExpectRecordOfAChild() const {
    const zg::CrashRecord record = Record();
    EXPECT_NE(record.process_id, 0u);
    EXPECT_NE(record.process_id, 0xFFFFFFFFu);
    EXPECT_NE(record.process_id, static_cast<std::uint32_t>(::getpid()));
    EXPECT_NE(record.exception_pointers, 0u);
    EXPECT_EQ(record.container_id, container_id_);
    EXPECT_EQ(record.text, "collector-text");
    const unsigned char* bytes = block_.bytes();
    for (std::size_t i = zg::kCrashRecordSize; i < zg::kCrashClearedSize; ++i) {
      ASSERT_EQ(bytes[i], 0) << i;
    }
    EXPECT_EQ(bytes[zg::kCrashClearedSize], 0xFF);  // beyond the cleared part
  }

  long long container_id_ = 0;
  bool owner_ = false;
  zp::SharedMemoryMapping block_;
};

// An exception that leaves a thread's function calls std::terminate on that thread, so join does
// not return. The abort keeps the noreturn promise.
[[noreturn]] void ThrowOnThread() {
  std::thread([] { throw std::runtime_error("nobody catches this"); }).join();
  std::abort();
}

// Being volatile and global, it keeps the compiler from dropping an allocation whose result nobody
// uses.
void* volatile kept_allocation = nullptr;

void FailAllocation() {
  // 2 to the power of 62 bytes is more than any address space offers, so the request fails
  // whatever memory is free. The volatile hides the size from compile-time checks.
  volatile std::size_t huge = static_cast<std::size_t>(1) << 62;
  kept_allocation = ::operator new(huge);
}

void FaultOnThread() {
  std::thread([] {
    volatile int* nowhere = nullptr;
    *nowhere = 1;
  }).join();
}

volatile int recursion_limit = -1;  // never reached: the stack ends first

// Each call uses more than 1024 bytes of stack, so 8 MiB would end before 8192 calls. The addition
// after the inner call and the volatile array keep the compiler from turning the recursion into a
// loop.
__attribute__((noinline)) int Recurse(int depth) {
  volatile char frame[1024];
  frame[0] = static_cast<char>(depth);
  if (depth == recursion_limit) return 0;
  return Recurse(depth + 1) + frame[0];
}

TEST_F(CrashInProcess, UncaughtExceptionOnAThread) {
  EXPECT_EXIT({ Install(); ThrowOnThread(); }, ::testing::ExitedWithCode(1), "");
  ExpectRecordOfAChild();
  EXPECT_NE(Record().thread_id, Record().process_id);  // the throwing thread
}

TEST_F(CrashInProcess, TerminateCall) {
  EXPECT_EXIT({ Install(); std::terminate(); }, ::testing::ExitedWithCode(1), "");
  ExpectRecordOfAChild();
  // On Linux the first thread's id equals the process id, so equality means the entry thread
  // reported, and inequality in the other tests means another thread did.
  EXPECT_EQ(Record().thread_id, Record().process_id);
}

TEST_F(CrashInProcess, AllocationFailure) {
  if (kUnderAddressSanitizer || kUnderThreadSanitizer) {
    GTEST_SKIP() << "the sanitizer's allocator ends the process on the oversized request "
                    "before operator new can call the new handler";
  }
  EXPECT_EXIT({ Install(); FailAllocation(); }, ::testing::ExitedWithCode(1), "");
  ExpectRecordOfAChild();
}

TEST_F(CrashInProcess, Abort) {
  EXPECT_EXIT({ Install(); std::abort(); }, ::testing::ExitedWithCode(1), "");
  ExpectRecordOfAChild();
}

TEST_F(CrashInProcess, AccessViolationOnAnotherThread) {
  if (kUnderAddressSanitizer) {
    GTEST_SKIP() << "UndefinedBehaviorSanitizer stops the deliberate null store before it "
                    "faults, so no SIGSEGV reaches the handler";
  }
  EXPECT_EXIT({ Install(); FaultOnThread(); }, ::testing::ExitedWithCode(1), "");
  ExpectRecordOfAChild();
  EXPECT_NE(Record().thread_id, Record().process_id);
}

// A handler cannot run on the stack that has just overflowed, so this passes only if the
// installing thread has an alternate one.
TEST_F(CrashInProcess, StackOverflowOnTheInstallingThread) {
  EXPECT_EXIT({ Install(); Recurse(0); }, ::testing::ExitedWithCode(1), "");
  ExpectRecordOfAChild();
  EXPECT_EQ(Record().thread_id, Record().process_id);
}

// A worker thread gets its alternate stack from the worker helper, so even a
// stack overflow there reaches the crash handler.
TEST_F(CrashInProcess, StackOverflowOnAWorkerThread) {
  // Code 3 differs from the expected 1, so a recursion that came back without a crash would fail
  // the test.
  EXPECT_EXIT(
      {
        Install();
        zg::StoppableWorker worker;
        worker.Start([](const zg::StopToken&) { Recurse(0); });
        worker.Stop();
        std::_Exit(3);  // not reached: the overflow ends the process
      },
      ::testing::ExitedWithCode(1), "");
  ExpectRecordOfAChild();
  EXPECT_NE(Record().thread_id, Record().process_id);
}

// Any thread the agent starts goes through the thread-start helper, which
// gives it the alternate stack: the overflow is reported from that thread
// itself, so the record names it rather than the entry thread.
TEST_F(CrashInProcess, StackOverflowOnAThreadOfOurs) {
  EXPECT_EXIT(
      {
        Install();
        zp::StartAgentThread([] { Recurse(0); }).join();
        std::_Exit(3);  // not reached: the overflow ends the process
      },
      ::testing::ExitedWithCode(1), "");
  ExpectRecordOfAChild();
  EXPECT_NE(Record().thread_id, Record().process_id);
}

TEST(CrashThreadTable, EachThreadIsSetUpOnce) {
  constexpr std::uint32_t kOnlySegmentation = zg::CCrashHandler::kSelectSegmentation;
  zg::CCrashHandler handler;
  // The result is 0 when the calling thread is set up now and 1 when it already was. The second
  // thread gets 0 again, so the record is kept per thread and not per handler.
  EXPECT_EQ(handler.SetThreadExceptionHandlers(kOnlySegmentation), 0);
  EXPECT_EQ(handler.SetThreadExceptionHandlers(kOnlySegmentation), 1);
  int other_thread = -1;
  std::thread([&] { other_thread = handler.SetThreadExceptionHandlers(kOnlySegmentation); }).join();
  EXPECT_EQ(other_thread, 0);
  // Signal handlers belong to the whole process and the local handler object is about to go, so
  // both signals return to their defaults before later tests run.
  std::signal(SIGSEGV, SIG_DFL);  // this test process keeps the defaults
  std::signal(SIGBUS, SIG_DFL);
}

}  // namespace
