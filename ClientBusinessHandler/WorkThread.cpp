#include "ClientBusinessHandler/WorkThread.h"

#include <utility>

#include "common/LogLevel.h"
#include "common/LogMessage.h"

namespace Zephorama::GAMESERVER {

WorkThread::WorkThread(const Clock& clock, std::function<void()> round, std::function<bool()> stopping)
    : clock_(clock), round_(std::move(round)), stopping_(std::move(stopping)) {}

WorkThread::~WorkThread() { Stop(); }

void WorkThread::Post(PendingWork work, const std::string& log_text) {
  ZEB_LOG(loglevel::kInfo) << "[ClientBusinessHandler::PostPendingWork] func:" << work.name
                             << ", logStr:" << log_text;
  std::lock_guard<std::mutex> guard(lock_);
  queue_.push_back(std::move(work));
}

void WorkThread::Start() {
  worker_.Start([this](const StopToken& token) { Run(token); });
}

void WorkThread::Stop() { worker_.Stop(); }

std::size_t WorkThread::QueuedCount() {
  std::lock_guard<std::mutex> guard(lock_);
  return queue_.size();
}

void WorkThread::Run(const StopToken& token) {
  auto last_round = clock_.now();
  while (!token.StopRequested() && !(stopping_ && stopping_())) {
    const auto now = clock_.now();
    if (now - last_round > kRoundInterval) {
      if (round_) round_();
      last_round = now;
    }
    Drain();
    token.WaitFor(kIdleSleep);
  }
  ZEB_LOG(loglevel::kWarning) << "[ClientBusinessHandler::WorkThread] quiting.";
  // Ended by the stopping flag, the thread runs nothing more but stays until
  // Stop joins it: the agent ends its process after a stop order without
  // destroying the handler, and a thread that had returned by itself would be
  // left finished and unjoined.
  while (!token.StopRequested()) token.WaitFor(kParkedWait);
}

void WorkThread::Drain() {
  PendingWork work;
  while (PopFront(work)) {
    ZEB_LOG(loglevel::kInfo) << "[WorkThread] invoking func:" << work.name;
    if (work.func) work.func();
    ZEB_LOG(loglevel::kInfo) << "[WorkThread] invoke func:" << work.name << " fin.";
    work = PendingWork();
  }
}

bool WorkThread::PopFront(PendingWork& work) {
  std::lock_guard<std::mutex> guard(lock_);
  if (queue_.empty()) return false;
  work = std::move(queue_.front());
  queue_.pop_front();
  return true;
}

}  // namespace Zephorama::GAMESERVER
