#include "platform/stdin_reader.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>

namespace Zephorama::platform {

bool StandardInputAvailable() { return ::fcntl(STDIN_FILENO, F_GETFD) != -1; }

bool StandardInputIsTerminal() { return ::isatty(STDIN_FILENO) == 1; }

// Flushing or reading a controlling terminal from a background job stops the
// process (SIGTTOU, SIGTTIN). A terminal that is not the controlling one has
// no foreground group (tcgetpgrp fails) and may be read freely.
bool StandardInputInBackground() {
  if (!StandardInputIsTerminal()) return false;
  const pid_t foreground = ::tcgetpgrp(STDIN_FILENO);
  return foreground >= 0 && foreground != ::getpgrp();
}

void DiscardPendingTerminalInput() {
  if (!StandardInputIsTerminal() || StandardInputInBackground()) return;
  ::tcflush(STDIN_FILENO, TCIFLUSH);
}

InputWait WaitForStandardInput(int timeout_ms) {
  // Keys typed while the job is in the background belong to the foreground;
  // asked again on every wait, so a job brought forward reads again.
  if (StandardInputInBackground()) return InputWait::kTimeout;
  pollfd input{STDIN_FILENO, POLLIN, 0};
  const int ready = ::poll(&input, 1, timeout_ms);
  if (ready == 0 || (ready < 0 && errno == EINTR)) return InputWait::kTimeout;
  if (ready < 0 || (input.revents & POLLNVAL) != 0) return InputWait::kError;
  if (StandardInputInBackground()) return InputWait::kTimeout;  // sent back meanwhile
  return InputWait::kReady;  // data, end of input (POLLHUP) or an error to read
}

long ReadStandardInput(char* buffer, std::size_t capacity) {
  for (;;) {
    const ssize_t got = ::read(STDIN_FILENO, buffer, capacity);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return kInputNotReady;
    return static_cast<long>(got);
  }
}

}  // namespace Zephorama::platform
