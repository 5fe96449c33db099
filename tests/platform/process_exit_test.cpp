/*
 * Runs the calls that end a process in forked children, since they would otherwise end the test
 * program, and compares the exit status the parent collects.
 */
#include "platform/process_exit.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace zp = Zephorama::platform;
using namespace std::chrono_literals;

namespace {

// Runs `body` in a forked child and returns its exit status.
template <typename Body>
int ExitStatusOf(Body body) {
  const pid_t child = ::fork();
  if (child == 0) {
    // If the body returns, the child leaves with 99, a status that none of the tests expects.
    body();
    ::_exit(99);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  // A child ended by a signal gives -1000, which lies outside the 0 to 255 of an exit status.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1000;
}

}  // namespace

TEST(ProcessExit, NegativeCodesArriveAsTheirLowByte) {
  const int cases[][2] = {{0, 0}, {1, 1}, {-1, 255}, {-2, 254}, {-3, 253}, {-4, 252}};
  for (const auto& c : cases) {
    EXPECT_EQ(ExitStatusOf([&] { zp::TerminateProcessNow(c[0]); }), c[1]);
  }
}

TEST(ProcessExit, FlushRunsBeforeTheEnd) {
  // After fork the child writes to its own copy of memory, so the flush proves itself through a
  // pipe.
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  const int status = ExitStatusOf([&] {
    zp::TerminateProcessAfterFlush(
        -2, [&] { (void)!::write(pipe_fds[1], "F", 1); }, 2000ms);
  });
  ::close(pipe_fds[1]);
  char got = 0;
  EXPECT_EQ(::read(pipe_fds[0], &got, 1), 1);
  EXPECT_EQ(got, 'F');
  ::close(pipe_fds[0]);
  EXPECT_EQ(status, 254);
}

TEST(ProcessExit, HangingFlushIsCutOffAfterTheWait) {
  const auto start = std::chrono::steady_clock::now();
  const int status = ExitStatusOf([] {
    zp::TerminateProcessAfterFlush(
        -1, [] { std::this_thread::sleep_for(60s); }, 200ms);
  });
  EXPECT_EQ(status, 255);
  // The bound lies between the 200ms wait and the 60s sleep, which leaves room for a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
}
