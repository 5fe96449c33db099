#pragma once
// Short tasks that each run on a thread of their own (a wait for a send to
// finish, a report with its retry), owned by the object whose members they
// use. Stop asks every running task to stop, waits for all of them and
// refuses new ones, so that no task calls into its owner after the owner has
// gone. Each task gets a StopToken to check and to sleep through; the threads
// of finished tasks are joined as new tasks start.
#include <atomic>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

#include "common/StoppableWorker.h"

namespace Zephorama::GAMESERVER {

class TaskThreads {
 public:
  TaskThreads() = default;
  ~TaskThreads();
  TaskThreads(const TaskThreads&) = delete;
  TaskThreads& operator=(const TaskThreads&) = delete;

  // Runs `task` on a new thread; false, without running it, once stopped.
  bool Run(StoppableWorker::Function task);

  // Asks every task to stop and joins them; later Runs are refused. A task
  // that calls it is asked too and joined by the destructor.
  void Stop();

  // Tasks started and not yet joined.
  std::size_t Count();

 private:
  struct Task {
    StoppableWorker worker;
    std::atomic<bool> finished{false};
    std::atomic<std::thread::id> thread_id{};
  };

  std::mutex lock_;
  bool stopped_ = false;                    // guarded by lock_
  std::list<std::unique_ptr<Task>> tasks_;  // guarded by lock_
};

}  // namespace Zephorama::GAMESERVER
