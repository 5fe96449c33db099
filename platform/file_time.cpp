/*
 * Turns Unix times into ticks by shifting the epoch and scaling the seconds. The file time also
 * gets the local offset while the system time stays UTC, so for the same instant the two differ by
 * that offset.
 */
#include "platform/file_time.h"

#include <sys/stat.h>
#include <time.h>

namespace Zephorama::platform {

namespace {

constexpr std::uint64_t kTicksPerSecond = 10000000;
// Seconds from 1601-01-01 to 1970-01-01.
constexpr std::int64_t kEpochDifference = 11644473600LL;

// One second and 250 ns after the Unix epoch gives 11644473601 * 10000000 + 2; the remainder below
// 100 ns is dropped.
std::uint64_t ToTicks(std::int64_t seconds, long nanoseconds) {
  return static_cast<std::uint64_t>(seconds + kEpochDifference) * kTicksPerSecond +
         static_cast<std::uint64_t>(nanoseconds / 100);
}

}  // namespace

std::optional<std::uint64_t> FileLastWriteLocalTicks(const std::string& path) {
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) return std::nullopt;
  const time_t written = status.st_mtim.tv_sec;
  struct tm local {};
  // The offset is the one at the file's own time, daylight saving included; if the conversion
  // fails, the result stays in UTC.
  const long offset = ::localtime_r(&written, &local) != nullptr ? local.tm_gmtoff : 0;
  return ToTicks(static_cast<std::int64_t>(written) + offset, status.st_mtim.tv_nsec);
}

std::uint64_t SystemTimeUtcTicks() {
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return ToTicks(now.tv_sec, now.tv_nsec);
}

}  // namespace Zephorama::platform
