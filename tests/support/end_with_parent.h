#pragma once
// For a server a test forks (Xvfb, PulseAudio): called in the child before
// exec, it ends the child when the test process dies. A test ended by a
// sanitizer's report or a crash runs no destructor, and a server left behind
// keeps the test's output pipe open, so CTest would wait for it until its
// time-out.
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

namespace zeb_test {

// `parent` is the test's pid, read before the fork.
inline void EndWithParent(pid_t parent) {
  prctl(PR_SET_PDEATHSIG, SIGTERM);
  if (getppid() != parent) _exit(0);  // the test died before the call
}

}  // namespace zeb_test
