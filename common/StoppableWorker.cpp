#include "common/StoppableWorker.h"

#include <system_error>
#include <utility>

#include "platform/crash_signals.h"

namespace Zephorama::GAMESERVER {

bool StopToken::StopRequested() const {
  std::lock_guard<std::mutex> guard(state_->lock);
  return state_->stop;
}

bool StopToken::WaitFor(std::chrono::milliseconds duration) const {
  std::unique_lock<std::mutex> guard(state_->lock);
  return state_->wake.wait_for(guard, duration, [this] { return state_->stop; });
}

StoppableWorker::~StoppableWorker() { Stop(); }

StoppableWorker::StartResult StoppableWorker::Start(Function function) {
  if (thread_.joinable()) return StartResult::kAlreadyStarted;
  {
    std::lock_guard<std::mutex> guard(state_.lock);
    state_.stop = false;
  }
  try {
    thread_ = std::thread([this, function = std::move(function)] {
      platform::InstallAlternateSignalStack();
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
  if (!thread_.joinable()) return;
  RequestStop();
  if (thread_.get_id() == std::this_thread::get_id()) return;
  thread_.join();
}

bool StoppableWorker::Started() const { return thread_.joinable(); }

}  // namespace Zephorama::GAMESERVER
