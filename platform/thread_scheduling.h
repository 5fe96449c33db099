#pragma once
// Scheduling of the calling thread: a higher priority and a processor pin.
// Both are requests the system may refuse (no privilege, no such processor);
// callers log the refusal and go on.
#include <string>

namespace Zephorama::platform {

enum class SchedulingResult { kApplied, kRefused };

// Lowers the calling thread's nice value to `nice` (-20 highest .. 19).
SchedulingResult SetCurrentThreadNice(int nice);
// Runs the calling thread on processor `cpu` only.
SchedulingResult PinCurrentThreadToCpu(int cpu);
// The system's text for the last refusal of the calling thread.
std::string LastSchedulingError();

}  // namespace Zephorama::platform
