#include "src/CVideoUI.h"

#include <thread>

#include "common/LogMessage.h"
#include "platform/media/x11_empty_window.h"
#include "common/LogLevel.h"

namespace Zephorama::GAMESERVER {

CVideoUI::~CVideoUI() {
  Hide();
  CloseWindow();  // a window still opening, or shown after a refused Hide
  window_thread_.reset();
}

bool CVideoUI::Show() {
  if (shown_.load() == 1) return false;
  std::int32_t idle = 0;
  if (!busy_.compare_exchange_strong(idle, 1)) return false;
  if (window_thread_) window_thread_->Stop();  // a window that ended on its own, or never opened
  {
    std::lock_guard<std::mutex> guard(window_lock_);
    closing_ = false;
  }
  const std::string display = display_name_ ? *display_name_ : platform::X11EmptyWindow::DisplayFromEnvironment();
  window_thread_ = std::make_unique<StoppableWorker>();
  // A window that never opened, or was closed, leaves the thread waiting for
  // its Stop rather than returning: the agent may end its process without
  // destroying this object, and a returned thread would be left unjoined.
  const bool started = window_thread_->Start([this, display](const StopToken& token) {
    WindowThread(display);
    while (!token.StopRequested()) token.WaitFor(std::chrono::minutes(1));
  }) == StoppableWorker::StartResult::kStarted;
  if (!started) {
    window_thread_.reset();
    busy_ = 0;
  }
  return started;
}

// Opens the window, shows it and runs it until it is closed; the window ends
// with the thread.
void CVideoUI::WindowThread(const std::string& display_name) {
  platform::X11EmptyWindow::Opened opened = platform::X11EmptyWindow::Open(display_name, kTitle, kWidth, kHeight);
  if (!opened.window) {
    ZEB_LOG(loglevel::kWarning) << "[CVideoUI::Show] no display, the video window is not shown: " << opened.failure;
    busy_ = 0;
    return;
  }
  {
    std::lock_guard<std::mutex> guard(window_lock_);
    if (closing_) {
      busy_ = 0;
      return;
    }
    window_ = opened.window.get();
  }
  std::int32_t hidden = 0;
  shown_.compare_exchange_strong(hidden, 1);
  busy_ = 0;
  ZEB_LOG(loglevel::kInfo) << "[CVideoUI::Show] video shown on display " << display_name;
  opened.window->RunUntilClosed();
  std::lock_guard<std::mutex> guard(window_lock_);
  window_ = nullptr;
}

void CVideoUI::Hide() {
  std::int32_t shown = 1;
  if (!shown_.compare_exchange_strong(shown, 0)) return;
  while (drawing_.load() == 1) std::this_thread::sleep_for(kDrawingPoll);
  CloseWindow();
  if (window_thread_) {
    window_thread_->Stop();
    window_thread_.reset();
  }
  ZEB_LOG(loglevel::kInfo) << "[CVideoUI::Hide] video hidden";
}

void CVideoUI::CloseWindow() {
  std::lock_guard<std::mutex> guard(window_lock_);
  closing_ = true;
  if (window_ != nullptr) window_->Close();
}

unsigned long CVideoUI::WindowId() {
  std::lock_guard<std::mutex> guard(window_lock_);
  return window_ != nullptr ? window_->Id() : 0;
}

}  // namespace Zephorama::GAMESERVER
