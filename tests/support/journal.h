#pragma once
// A recording stand-in's journal: each call is written as a short text, in
// order, from any thread, and a test reads, counts or waits for entries.
#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "support/wait_until.h"

namespace zeb_test {

class Journal {
 public:
  void Add(const std::string& entry) {
    std::lock_guard<std::mutex> guard(lock_);
    entries_.push_back(entry);
  }
  std::vector<std::string> Entries() const {
    std::lock_guard<std::mutex> guard(lock_);
    return entries_;
  }
  int Count(const std::string& entry) const {
    std::lock_guard<std::mutex> guard(lock_);
    int count = 0;
    for (const auto& e : entries_) count += e == entry ? 1 : 0;
    return count;
  }
  // Waits (bounded) until the entry has been written `times` times.
  bool WaitFor(const std::string& entry, int times = 1) const {
    return WaitUntil([&] { return Count(entry) >= times; });
  }
  void Clear() {
    std::lock_guard<std::mutex> guard(lock_);
    entries_.clear();
  }

 private:
  mutable std::mutex lock_;
  std::vector<std::string> entries_;
};

}  // namespace zeb_test
