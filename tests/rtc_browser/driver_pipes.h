#pragma once
// The line protocol between a browser-test harness and its python driver:
// commands come in on the harness's standard input, JSON events go out on
// its standard output. The game, its monitor and the agent inherit standard
// input and output, so the harness keeps private copies of both pipes and
// hands its children /dev/null and standard error instead.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <mutex>
#include <nlohmann/json.hpp>

namespace rtc_browser_test {

class DriverPipes {
 public:
  // The command stream; null when the pipes cannot be taken.
  FILE* Take() {
    const int commands = ::fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 3);
    const int events = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
    const int null_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (commands < 0 || events < 0 || null_fd < 0) return nullptr;
    ::dup2(null_fd, STDIN_FILENO);
    ::dup2(STDERR_FILENO, STDOUT_FILENO);
    ::close(null_fd);
    events_ = ::fdopen(events, "w");
    return events_ != nullptr ? ::fdopen(commands, "r") : nullptr;
  }

  // One event line; any thread.
  void Emit(const nlohmann::json& line) {
    std::lock_guard<std::mutex> guard(lock_);
    std::fputs((line.dump() + "\n").c_str(), events_);
    std::fflush(events_);
  }

 private:
  std::mutex lock_;
  FILE* events_ = stdout;
};

}  // namespace rtc_browser_test
