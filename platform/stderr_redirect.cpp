#include "platform/stderr_redirect.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

namespace Zephorama::platform {

bool RedirectStandardError(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  std::fflush(stderr);
  const bool ok = ::dup2(fd, STDERR_FILENO) >= 0;  // dup2 clears O_CLOEXEC on the copy
  ::close(fd);
  return ok;
}

}  // namespace Zephorama::platform
