#include "platform/thread_id.h"

#include <sys/syscall.h>
#include <unistd.h>

namespace Zephorama::platform {

std::int64_t CurrentThreadId() {
  thread_local const std::int64_t id = static_cast<std::int64_t>(::syscall(SYS_gettid));
  return id;
}

}  // namespace Zephorama::platform
