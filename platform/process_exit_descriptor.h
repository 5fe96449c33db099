#pragma once
// A descriptor that becomes readable once a process has ended (a process
// descriptor, pidfd), for waiting on the end of a process that is not our
// child beside other descriptors, without polling /proc.
#include "platform/unique_fd.h"

namespace Zephorama::platform {

// Invalid when the process no longer exists or the kernel offers none.
UniqueFd OpenProcessExitDescriptor(int pid);

}  // namespace Zephorama::platform
