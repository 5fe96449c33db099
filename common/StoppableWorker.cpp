#include "common/StoppableWorker.h"

#include <system_error>
#include <utility>

#include "platform/agent_thread.h"

namespace Zephorama::GAMESERVER {

namespace {

// The worker whose function runs on this thread. Stop() asks it rather than
// the thread handle, which Start may still be assigning when the function
// already runs.
thread_local const StoppableWorker* current_worker = nullptr;

}  // namespace

bool StopToken::StopRequested() const {
  std::lock_guard<std::mutex> guard(state_->lock);
  return state_->stop;
}

bool StopToken::WaitFor(std::chrono::milliseconds duration) const {
  std::unique_lock<std::mutex> guard(state_->lock);
  return state_->wake.wait_for(guard, duration, [this] { return state_->stop; });
}

bool StopToken::WaitUntil(std::chrono::steady_clock::time_point deadline) const {
  std::unique_lock<std::mutex> guard(state_->lock);
  return state_->wake.wait_until(guard, deadline, [this] { return state_->stop; });
}

StoppableWorker::~StoppableWorker() { Stop(); }

StoppableWorker::StartResult StoppableWorker::Start(Function function) {
  if (thread_.joinable()) return StartResult::kAlreadyStarted;
  {
    std::lock_guard<std::mutex> guard(state_.lock);
    state_.stop = false;
  }
  try {
    thread_ = platform::StartAgentThread([this, function = std::move(function)] {
      current_worker = this;
      function(StopToken(state_));
    });
  } catch (const std::system_error&) {
    return StartResult::kFailed;
  }
  return StartResult::kStarted;
}

void StoppableWorker::RequestStop() {
  {
    std::lock_guard<std::mutex> guard(state_.lock);
    state_.stop = true;
  }
  state_.wake.notify_all();
}

void StoppableWorker::Stop() {
  if (current_worker == this) {
    RequestStop();  // a thread cannot join itself
    return;
  }
  if (!thread_.joinable()) return;
  RequestStop();
  thread_.join();
}

bool StoppableWorker::Started() const { return thread_.joinable(); }

}  // namespace Zephorama::GAMESERVER
