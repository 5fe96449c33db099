/*
 * Runs each task on a StoppableWorker of its own, kept in a list under lock_. Run clears out tasks
 * that have marked themselves finished, Stop takes the whole list and joins it, and the destructor
 * joins what is left. Threads are joined outside lock_, because a task still running may need it
 * to call Run, Count or Stop.
 */
#include "common/TaskThreads.h"

#include <iterator>
#include <utility>

namespace Zephorama::GAMESERVER {

TaskThreads::~TaskThreads() {
  Stop();
  std::list<std::unique_ptr<Task>> left;
  {
    std::lock_guard<std::mutex> guard(lock_);
    left.swap(tasks_);
  }
  left.clear();  // a task that called Stop itself is joined here
}

bool TaskThreads::Run(StoppableWorker::Function task) {
  std::list<std::unique_ptr<Task>> finished;
  Task* started = nullptr;
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (stopped_) return false;
    for (auto it = tasks_.begin(); it != tasks_.end();) {
      const auto next = std::next(it);
      if ((*it)->finished) finished.splice(finished.end(), tasks_, it);
      it = next;
    }
    tasks_.push_back(std::make_unique<Task>());
    started = tasks_.back().get();
    // The worker is started with lock_ held, so that Stop cannot take the list while it has a task
    // whose thread does not exist yet.
    const auto result = started->worker.Start([started, task = std::move(task)](const StopToken& token) {
      started->thread_id = std::this_thread::get_id();
      task(token);
      started->finished = true;
    });
    if (result != StoppableWorker::StartResult::kStarted) {
      tasks_.pop_back();
      started = nullptr;
    }
  }
  finished.clear();  // joined outside the lock; they have returned already
  return started != nullptr;
}

void TaskThreads::Stop() {
  std::list<std::unique_ptr<Task>> stopping;
  {
    std::lock_guard<std::mutex> guard(lock_);
    stopped_ = true;
    stopping.swap(tasks_);
  }
  const std::thread::id self = std::this_thread::get_id();
  for (auto it = stopping.begin(); it != stopping.end();) {
    const auto next = std::next(it);
    (*it)->worker.Stop();  // from the task's own thread: only asked
    // The calling task is still running and uses its Task record, so the record goes back to
    // tasks_ rather than being destroyed with the local list.
    if ((*it)->thread_id.load() == self) {
      std::lock_guard<std::mutex> guard(lock_);
      tasks_.splice(tasks_.end(), stopping, it);
    }
    it = next;
  }
}

std::size_t TaskThreads::Count() {
  std::lock_guard<std::mutex> guard(lock_);
  return tasks_.size();
}

}  // namespace Zephorama::GAMESERVER
