/*
 * Raises the process's soft limit on open files as far as its hard limit lets it.
 * RaiseOpenFilesLimit reads the limits, works out the wanted value and sets it, leaving the hard
 * limit as it was. Between the system's type and the 64-bit fields, "unlimited" is translated both
 * ways, so comparisons treat it as the largest number.
 */
#include "platform/open_files_limit.h"

#include <sys/resource.h>

#include <cerrno>
#include <fstream>
#include <limits>

namespace Zephorama::platform {

namespace {

constexpr std::uint64_t kUnlimited = std::numeric_limits<std::uint64_t>::max();
// The kernel's usual ceiling on one process's descriptors (fs.nr_open), used
// when the running kernel's cannot be read.
constexpr std::uint64_t kUsualKernelCeiling = 1048576;

std::uint64_t FromRlim(rlim_t value) { return value == RLIM_INFINITY ? kUnlimited : value; }
rlim_t ToRlim(std::uint64_t value) { return value == kUnlimited ? RLIM_INFINITY : static_cast<rlim_t>(value); }

std::uint64_t KernelCeiling() {
  std::ifstream file("/proc/sys/fs/nr_open");
  std::uint64_t ceiling = 0;
  // A file that is missing or does not start with a positive number falls back to the usual
  // ceiling.
  return file >> ceiling && ceiling > 0 ? ceiling : kUsualKernelCeiling;
}

}  // namespace

std::optional<OpenFilesLimit> CurrentOpenFilesLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return std::nullopt;
  return OpenFilesLimit{FromRlim(limit.rlim_cur), FromRlim(limit.rlim_max)};
}

// Soft 1024 with hard 4096 gives 4096; with an unlimited hard limit and a ceiling of 1048576 it
// gives 1048576.
std::uint64_t RaisedSoftLimit(const OpenFilesLimit& limit, std::uint64_t kernel_ceiling) {
  return limit.hard == kUnlimited ? kernel_ceiling : limit.hard;
}

OpenFilesRaise RaiseOpenFilesLimit() {
  OpenFilesRaise raise;
  const std::optional<OpenFilesLimit> current = CurrentOpenFilesLimit();
  if (!current) {
    // errno still belongs to getrlimit here; a call placed before this line could overwrite it.
    raise.error = std::error_code(errno, std::generic_category());
    return raise;
  }
  // Both are filled in before the attempt, so after equals before on each later return that
  // changes nothing.
  raise.before = raise.after = *current;
  const std::uint64_t wanted = RaisedSoftLimit(*current, KernelCeiling());
  if (wanted <= current->soft) return raise;  // never lowered
  const rlimit limit{ToRlim(wanted), ToRlim(current->hard)};
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
    raise.error = std::error_code(errno, std::generic_category());
    return raise;
  }
  raise.after.soft = wanted;
  return raise;
}

}  // namespace Zephorama::platform
