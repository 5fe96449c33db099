#pragma once
// File and system times as counts of 100-nanosecond ticks since 1601-01-01,
// the scale the start-up clock guard compares on.
#include <cstdint>
#include <optional>
#include <string>

namespace Zephorama::platform {

// The file's last-write time, converted from UTC to local time (the local
// offset in force at that moment added). Nothing when the file cannot be
// looked up.
std::optional<std::uint64_t> FileLastWriteLocalTicks(const std::string& path);

// The current system time in UTC.
std::uint64_t SystemTimeUtcTicks();

}  // namespace Zephorama::platform
