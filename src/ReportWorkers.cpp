#include "src/ReportWorkers.h"

#include <atomic>

namespace Zephorama::GAMESERVER {

ReportWorkers::~ReportWorkers() { JoinAll(); }

void ReportWorkers::Start(std::function<void()> job) {
  std::lock_guard<std::mutex> guard(lock_);
  JoinFinished();
  auto done = std::make_shared<std::atomic<bool>>(false);
  workers_.push_back(Worker{std::thread([job = std::move(job), done] {
                              job();
                              *done = true;
                            }),
                            done});
}

void ReportWorkers::JoinAll() {
  std::list<Worker> taken;
  {
    std::lock_guard<std::mutex> guard(lock_);
    taken.swap(workers_);
  }
  for (Worker& worker : taken) worker.thread.join();
}

void ReportWorkers::JoinFinished() {
  for (auto it = workers_.begin(); it != workers_.end();) {
    if (it->done->load()) {
      it->thread.join();
      it = workers_.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace Zephorama::GAMESERVER
