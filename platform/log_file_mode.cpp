#include "platform/log_file_mode.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Zephorama::platform {

void CreateLogFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, kLogFileMode);
  if (fd >= 0) ::close(fd);  // an existing file (EEXIST) or any failure: the logger reports its own
}

void RestrictToLogFileMode(std::FILE* file) {
  if (file != nullptr) ::fchmod(::fileno(file), kLogFileMode);  // best effort: the file is written either way
}

}  // namespace Zephorama::platform
