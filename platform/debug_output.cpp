/*
 * Joins text and line end before writing, so one call normally carries both; the loop repeats only
 * after a partial or interrupted write, and any other failure drops the rest silently.
 */
#include "platform/debug_output.h"

#include <unistd.h>

#include <cerrno>
#include <string>

namespace Zephorama::platform {

void OutputDebugLine(std::string_view text) {
  std::string line(text);
  line.push_back('\n');
  const char* data = line.data();
  std::size_t left = line.size();
  while (left > 0) {
    const ssize_t written = ::write(STDERR_FILENO, data, left);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return;
    data += written;
    left -= static_cast<std::size_t>(written);
  }
}

}  // namespace Zephorama::platform
