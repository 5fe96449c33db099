/*
 * Finds out whether descriptors are left by opening event counters until the wanted number is held
 * or one fails. The vector owns them, so either return closes them all.
 */
#include "platform/descriptor_headroom.h"

#include <sys/eventfd.h>
#include <sys/resource.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/unique_fd.h"

namespace Zephorama::platform {

namespace {

std::string OpenFilesLimitText() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return "unknown";
  return std::to_string(limit.rlim_cur);
}

}  // namespace

std::optional<std::string> DescriptorShortfall(int wanted) {
  std::vector<UniqueFd> taken;
  // A count of zero or less reserves nothing and skips the loop, which means no shortfall.
  taken.reserve(wanted > 0 ? static_cast<std::size_t>(wanted) : 0);
  while (static_cast<int>(taken.size()) < wanted) {
    // An event counter is the cheapest descriptor there is.
    UniqueFd fd(::eventfd(0, EFD_CLOEXEC));
    if (!fd.valid()) {
      // Saved first, because the string building and the getrlimit call below may change errno.
      const int error = errno;
      return "only " + std::to_string(taken.size()) + " of " + std::to_string(wanted) +
             " descriptors can be opened (" + std::strerror(error) + ", open-files limit " + OpenFilesLimitText() +
             ")";
    }
    taken.push_back(std::move(fd));
  }
  return std::nullopt;
}

}  // namespace Zephorama::platform
