#pragma once
// The test process's descriptors and threads, and a lowered open-files limit,
// for tests that show a path gives back what it took or copes without it.
#include <sys/resource.h>

#include <cstddef>
#include <filesystem>

namespace zeb_test {

inline std::size_t EntriesOf(const char* folder) {
  std::size_t count = 0;
  std::error_code error;
  for (auto entry = std::filesystem::directory_iterator(folder, error);
       !error && entry != std::filesystem::directory_iterator(); entry.increment(error)) {
    ++count;
  }
  return count;
}

// The descriptors open now (the count's own listing included).
inline std::size_t OpenDescriptors() { return EntriesOf("/proc/self/fd"); }
inline std::size_t Threads() { return EntriesOf("/proc/self/task"); }

// The soft open-files limit set to `soft` while it lives, then restored.
class ScopedOpenFilesLimit {
 public:
  explicit ScopedOpenFilesLimit(std::size_t soft) {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit lowered = saved_;
    lowered.rlim_cur = static_cast<rlim_t>(soft);
    ::setrlimit(RLIMIT_NOFILE, &lowered);
  }
  ~ScopedOpenFilesLimit() { ::setrlimit(RLIMIT_NOFILE, &saved_); }
  ScopedOpenFilesLimit(const ScopedOpenFilesLimit&) = delete;
  ScopedOpenFilesLimit& operator=(const ScopedOpenFilesLimit&) = delete;

 private:
  rlimit saved_{};
};

}  // namespace zeb_test
