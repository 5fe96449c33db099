#include "platform/standard_descriptors.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <initializer_list>

namespace Zephorama::platform {

namespace {

bool DescriptorOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1 || errno != EBADF; }

// Puts /dev/null on `fd`; open takes the lowest free number, which is `fd`
// itself when the lower ones are open, else the copy moves it there.
bool FillWithNullDevice(int fd) {
  const int opened = ::open("/dev/null", O_RDWR);
  if (opened < 0) return false;
  if (opened == fd) return true;
  const bool moved = ::dup2(opened, fd) == fd;
  ::close(opened);
  return moved;
}

}  // namespace

StandardDescriptors FillMissingStandardDescriptors() {
  StandardDescriptors result = StandardDescriptors::kAllOpen;
  for (int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
    if (DescriptorOpen(fd)) continue;
    if (!FillWithNullDevice(fd)) return StandardDescriptors::kFailed;
    result = StandardDescriptors::kFilled;
  }
  return result;
}

}  // namespace Zephorama::platform
