/*
 * Fills a buffer from getrandom, which may give fewer bytes than asked, so each round goes on at
 * the first unfilled byte.
 */
#include "platform/secure_random.h"

#include <sys/random.h>

#include <cerrno>

namespace Zephorama::platform {

SecureRandomResult FillSecureRandom(void* out, std::size_t size) {
  auto* bytes = static_cast<unsigned char*>(out);
  std::size_t filled = 0;
  while (filled < size) {
    const ssize_t got = getrandom(bytes + filled, size - filled, 0);
    if (got < 0) {
      // A signal came before any byte did; ask again.
      if (errno == EINTR) continue;
      return SecureRandomResult::kFailed;
    }
    filled += static_cast<std::size_t>(got);
  }
  return SecureRandomResult::kFilled;
}

}  // namespace Zephorama::platform
