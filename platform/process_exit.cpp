#include "platform/process_exit.h"

#include <unistd.h>

#include <cstdio>
#include <future>
#include <thread>

#include "platform/agent_thread.h"

namespace Zephorama::platform {

void TerminateProcessNow(int exit_code) {
  std::fflush(stdout);
  std::fflush(stderr);
  ::_exit(exit_code);
}

bool RunForAtMost(std::function<void()> work, std::chrono::milliseconds max_wait) {
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> finished = done->get_future();
  // Deliberately detached: the caller must not wait for work that hangs
  // longer than `max_wait`, and the process ends soon after, taking the
  // thread with it.
  StartAgentThread([work = std::move(work), done]() {
    work();
    done->set_value();
  }).detach();
  return finished.wait_for(max_wait) == std::future_status::ready;
}

void TerminateProcessAfterFlush(int exit_code, std::function<void()> flush,
                                std::chrono::milliseconds max_wait) {
  if (flush) RunForAtMost(std::move(flush), max_wait);
  TerminateProcessNow(exit_code);
}

}  // namespace Zephorama::platform
