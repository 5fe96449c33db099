#include "platform/console_signals.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <thread>

#include "platform/agent_thread.h"
#include "platform/unique_fd.h"

namespace Zephorama::platform {

namespace {

std::atomic<const char*> interrupt_text{nullptr};
std::atomic<std::size_t> interrupt_length{0};
std::atomic<int> close_pipe_write{-1};
std::atomic<bool> close_watched{false};

void WriteAll(int fd, const char* data, std::size_t left) {
  while (left > 0) {
    const ssize_t written = ::write(fd, data, left);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return;
    data += written;
    left -= static_cast<std::size_t>(written);
  }
}

extern "C" void OnInterrupt(int) {
  const int saved = errno;
  WriteAll(STDOUT_FILENO, interrupt_text.load(), interrupt_length.load());
  errno = saved;
}

extern "C" void OnConsoleClose(int signal_number) {
  const int saved = errno;
  const unsigned char byte = static_cast<unsigned char>(signal_number);
  const int fd = close_pipe_write.load();
  if (fd >= 0) (void)::write(fd, &byte, 1);
  errno = saved;
}

bool InstallHandler(int signal_number, void (*handler)(int)) {
  struct sigaction action {};
  action.sa_handler = handler;
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  return ::sigaction(signal_number, &action, nullptr) == 0;
}

void WaitForClose(const UniqueFd& read_fd, const std::function<void(int)>& on_close) {
  for (;;) {
    unsigned char byte = 0;
    const ssize_t got = ::read(read_fd.get(), &byte, 1);
    if (got == 1) {
      on_close(byte);
      continue;
    }
    if (got < 0 && errno == EINTR) continue;
    return;
  }
}

}  // namespace

bool InstallInterruptMessage(std::string_view message) {
  interrupt_text.store(message.data());
  interrupt_length.store(message.size());
  return InstallHandler(SIGINT, OnInterrupt);
}

bool IgnoreBrokenPipe() {
  struct sigaction action {};
  action.sa_handler = SIG_IGN;
  sigemptyset(&action.sa_mask);
  return ::sigaction(SIGPIPE, &action, nullptr) == 0;
}

bool WatchConsoleClose(std::function<void(int signal_number)> on_close) {
  if (!on_close || close_watched.exchange(true)) return false;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  close_pipe_write.store(fds[1]);  // written by the signal handler for the life of the process
  // Deliberately detached: the watcher blocks in read() until the process
  // ends (the close request itself ends it), and a thread blocked there
  // could not be woken to join without a second wake-up channel. Nothing
  // joins it, so it is never left joinable.
  StartAgentThread([read_fd = UniqueFd(fds[0]), on_close = std::move(on_close)] {
    WaitForClose(read_fd, on_close);
  }).detach();
  return InstallHandler(SIGHUP, OnConsoleClose) && InstallHandler(SIGTERM, OnConsoleClose);
}

}  // namespace Zephorama::platform
