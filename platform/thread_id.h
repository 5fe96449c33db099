#pragma once
#include <cstdint>

namespace Zephorama::platform {

// The operating-system id of the calling thread (what tools such as top show).
std::int64_t CurrentThreadId();

}  // namespace Zephorama::platform
