#include "platform/thread_scheduling.h"

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace Zephorama::platform {

namespace {
thread_local int t_last_error = 0;

SchedulingResult Refused(int error) {
  t_last_error = error;
  return SchedulingResult::kRefused;
}
}  // namespace

SchedulingResult SetCurrentThreadNice(int nice) {
  // On Linux a nice value belongs to the thread whose id is given.
  const auto thread_id = static_cast<id_t>(syscall(SYS_gettid));
  if (setpriority(PRIO_PROCESS, thread_id, nice) != 0) return Refused(errno);
  return SchedulingResult::kApplied;
}

SchedulingResult PinCurrentThreadToCpu(int cpu) {
  if (cpu < 0 || cpu >= CPU_SETSIZE) return Refused(EINVAL);
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  const int error = pthread_setaffinity_np(pthread_self(), sizeof(set), &set);
  if (error != 0) return Refused(error);
  return SchedulingResult::kApplied;
}

std::string LastSchedulingError() { return t_last_error == 0 ? std::string("none") : std::strerror(t_last_error); }

}  // namespace Zephorama::platform
