#pragma once
// Bytes from the kernel's cryptographically secure generator.
#include <cstddef>

namespace Zephorama::platform {

enum class SecureRandomResult { kFilled, kFailed };

// Fills `size` bytes at `out`; kFailed when the kernel refuses (the buffer
// content is then unspecified).
SecureRandomResult FillSecureRandom(void* out, std::size_t size);

}  // namespace Zephorama::platform
