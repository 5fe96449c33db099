#include "platform/process_exit_descriptor.h"

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace Zephorama::platform {

UniqueFd OpenProcessExitDescriptor(int pid) {
  if (pid <= 0) return UniqueFd();
  // A pidfd is close-on-exec from the start.
  return UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
}

}  // namespace Zephorama::platform
