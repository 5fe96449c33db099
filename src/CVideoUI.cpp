#include "src/CVideoUI.h"

#include <thread>

#include "common/LogMessage.h"
#include "src/CoreLogLevel.h"

namespace Zephorama::GAMESERVER {

CVideoUI::~CVideoUI() { Hide(); }

// The thread marks the window shown before Show returns, so a second "show"
// is refused.
bool CVideoUI::Show() {
  if (shown_.load() == 1) return false;
  std::int32_t idle = 0;
  if (!busy_.compare_exchange_strong(idle, 1)) return false;
  if (window_thread_) window_thread_->Stop();  // a window that ended on its own
  window_thread_ = std::make_unique<StoppableWorker>();
  std::atomic<bool> created{false};
  const bool started =
      window_thread_->Start([this, &created](const StopToken& token) {
        std::int32_t hidden = 0;
        shown_.compare_exchange_strong(hidden, 1);
        created = true;
        WindowThread(token);
      }) == StoppableWorker::StartResult::kStarted;
  while (started && !created.load()) std::this_thread::yield();
  if (!started) window_thread_.reset();
  busy_ = 0;
  if (started) ZEB_LOG(corelog::kInfo) << "[CVideoUI::Show] video shown (no window system: nothing is drawn)";
  return started;
}

void CVideoUI::WindowThread(const StopToken& token) {
  // The message loop: nothing arrives but the close request.
  while (!token.WaitFor(std::chrono::hours(1))) {
  }
}

void CVideoUI::Hide() {
  std::int32_t shown = 1;
  if (!shown_.compare_exchange_strong(shown, 0)) return;
  while (drawing_.load() == 1) std::this_thread::sleep_for(kDrawingPoll);
  if (window_thread_) {
    window_thread_->Stop();
    window_thread_.reset();
  }
  ZEB_LOG(corelog::kInfo) << "[CVideoUI::Hide] video hidden";
}

}  // namespace Zephorama::GAMESERVER
