#pragma once
// The debug video window that the console commands "show" and "hide" open
// and close. This host has no window system: the window is a thread that
// lives from "show" until "hide", with the same shown, drawing and busy
// words as a drawn window, and nothing is drawn.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>

#include "common/StoppableWorker.h"

namespace Zephorama::GAMESERVER {

class CVideoUI {
 public:
  static constexpr std::chrono::milliseconds kDrawingPoll{16};

  CVideoUI() = default;
  ~CVideoUI();
  CVideoUI(const CVideoUI&) = delete;
  CVideoUI& operator=(const CVideoUI&) = delete;

  // Starts the window thread; false (nothing done) when shown or busy.
  bool Show();
  // Closes the window: waits for a drawing pass to end, then ends and joins
  // the thread. Nothing when not shown.
  void Hide();

  bool IsShown() const { return shown_.load() == 1; }
  bool HasWindowThread() const { return window_thread_ != nullptr; }

 private:
  void WindowThread(const StopToken& token);

  std::atomic<std::int32_t> shown_{0};    // changed only by compare-and-swap
  std::atomic<std::int32_t> drawing_{0};  // 1 during a drawing pass (none on this host)
  std::atomic<std::int32_t> busy_{0};     // Show refuses while set
  std::unique_ptr<StoppableWorker> window_thread_;
};

}  // namespace Zephorama::GAMESERVER
