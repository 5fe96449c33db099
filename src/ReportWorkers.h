#pragma once
// The threads of the web reports. Each report runs on a thread of its own so
// that no proxy thread waits for the network; the threads end by themselves
// (their requests are bounded by time-outs) and are joined when the holder
// ends, so none outlives the server it reads. At most a fixed number run at
// once: a game that reports faster than the web services answer loses the
// surplus reports (logged with their count) rather than piling up threads.
#include <atomic>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "common/LogPace.h"

namespace Zephorama::GAMESERVER {

class ReportWorkers {
 public:
  static constexpr std::size_t kDefaultLimit = 8;

  explicit ReportWorkers(std::size_t limit = kDefaultLimit);
  ~ReportWorkers();
  ReportWorkers(const ReportWorkers&) = delete;
  ReportWorkers& operator=(const ReportWorkers&) = delete;

  // Runs `job` on a new thread; false (the report named `name` is dropped)
  // while `limit` reports still run.
  bool Start(const std::string& name, std::function<void()> job);
  // Waits for every report started so far.
  void JoinAll();
  // Reports that have not finished yet.
  std::size_t Running();

 private:
  struct Worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  void JoinFinished();

  const std::size_t limit_;
  std::mutex lock_;
  std::list<Worker> workers_;  // guarded by lock_
  LogPace drop_pace_;
};

}  // namespace Zephorama::GAMESERVER
