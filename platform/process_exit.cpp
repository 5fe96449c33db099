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

void TerminateProcessAfterFlush(int exit_code, std::function<void()> flush,
                                std::chrono::milliseconds max_wait) {
  if (flush) {
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> finished = done->get_future();
    // Deliberately detached: the process must not wait for a flush that
    // hangs (a full pipe, a stuck disk) longer than `max_wait`, and the
    // process ends right after, taking the thread with it.
    StartAgentThread([flush = std::move(flush), done]() {
      flush();
      done->set_value();
    }).detach();
    finished.wait_for(max_wait);
  }
  TerminateProcessNow(exit_code);
}

}  // namespace Zephorama::platform
