#include "platform/stderr_redirect.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "platform/log_file_mode.h"

namespace Zephorama::platform {

std::error_code RedirectStandardError(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, kLogFileMode);
  if (fd < 0) return std::error_code(errno, std::generic_category());
  std::fflush(stderr);
  std::error_code result;
  if (::dup2(fd, STDERR_FILENO) < 0) {  // dup2 clears O_CLOEXEC on the copy
    result = std::error_code(errno, std::generic_category());
  }
  ::close(fd);
  return result;
}

}  // namespace Zephorama::platform
