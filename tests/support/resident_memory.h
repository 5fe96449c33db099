#pragma once
// The test process's resident memory, for tests that show a path keeps
// nothing: feed it far more than the bound, then compare.
#include <unistd.h>

#include <cstddef>
#include <fstream>

namespace zeb_test {

// Resident bytes now (/proc/self/statm); 0 when it cannot be read.
inline std::size_t ResidentBytes() {
  std::ifstream statm("/proc/self/statm");
  std::size_t total_pages = 0;
  std::size_t resident_pages = 0;
  if (!(statm >> total_pages >> resident_pages)) return 0;
  return resident_pages * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

}  // namespace zeb_test
