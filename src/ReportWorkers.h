#pragma once
// The threads of the web reports. Each report runs on a thread of its own so
// that no proxy thread waits for the network; the threads end by themselves
// (their requests are bounded by time-outs) and are joined when the holder
// ends, so none outlives the server it reads.
#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

namespace Zephorama::GAMESERVER {

class ReportWorkers {
 public:
  ReportWorkers() = default;
  ~ReportWorkers();
  ReportWorkers(const ReportWorkers&) = delete;
  ReportWorkers& operator=(const ReportWorkers&) = delete;

  void Start(std::function<void()> job);
  // Waits for every report started so far.
  void JoinAll();

 private:
  struct Worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  void JoinFinished();

  std::mutex lock_;
  std::list<Worker> workers_;
};

}  // namespace Zephorama::GAMESERVER
