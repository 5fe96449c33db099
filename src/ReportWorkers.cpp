/*
 * Runs each report on its own thread and keeps the thread in a list with a flag that the thread
 * sets at its end. Start and Running first join the threads whose flag is set, so finished reports
 * free their places without a cleanup thread. JoinAll, which the destructor calls, waits for the
 * rest.
 */
#include "src/ReportWorkers.h"

#include "common/LogMessage.h"
#include "common/LogLevel.h"
#include "platform/agent_thread.h"

namespace Zephorama::GAMESERVER {

ReportWorkers::ReportWorkers(std::size_t limit) : limit_(limit) {}

ReportWorkers::~ReportWorkers() { JoinAll(); }

bool ReportWorkers::Start(const std::string& name, std::function<void()> job) {
  std::lock_guard<std::mutex> guard(lock_);
  // Must come before the limit test: with 8 listed and 1 of them finished, 7 remain and a new
  // report may start.
  JoinFinished();
  if (workers_.size() >= limit_) {
    if (const std::optional<std::uint64_t> dropped = drop_pace_.Admit()) {
      ZEB_LOG(loglevel::kWarning) << "[GameServer] " << name << " dropped: " << limit_
                                 << " web reports still wait for their services, reports dropped since the last "
                                    "line: "
                                 << *dropped;
    }
    return false;
  }
  // Shared by the thread and its list entry, so the flag stays valid for both wherever the entry
  // is moved.
  auto done = std::make_shared<std::atomic<bool>>(false);
  workers_.push_back(Worker{platform::StartAgentThread([job = std::move(job), done] {
                              job();
                              *done = true;
                            }),
                            done});
  return true;
}

void ReportWorkers::JoinAll() {
  std::list<Worker> taken;
  {
    std::lock_guard<std::mutex> guard(lock_);
    // The threads are joined outside the lock, so Start and Running are not held up meanwhile; a
    // report started after the swap is not waited for.
    taken.swap(workers_);
  }
  for (Worker& worker : taken) worker.thread.join();
}

std::size_t ReportWorkers::Running() {
  std::lock_guard<std::mutex> guard(lock_);
  JoinFinished();
  return workers_.size();
}

void ReportWorkers::JoinFinished() {
  for (auto it = workers_.begin(); it != workers_.end();) {
    if (it->done->load()) {
      // The flag is set after the job returns, so this join waits only for the thread's last
      // steps.
      it->thread.join();
      it = workers_.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace Zephorama::GAMESERVER
