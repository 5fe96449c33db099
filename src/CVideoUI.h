#pragma once
// The debug video window that the console commands "show" and "hide" open
// and close: an empty top-level window titled "Video" on the host's X
// display, run by a thread of its own. Nothing draws into it. Without a
// display "show" says so in the log and opens nothing.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "common/StoppableWorker.h"

namespace Zephorama::platform {
class X11EmptyWindow;
}  // namespace Zephorama::platform

namespace Zephorama::GAMESERVER {

class CVideoUI {
 public:
  static constexpr std::chrono::milliseconds kDrawingPoll{16};
  static constexpr char kTitle[] = "Video";
  // The dialog's 417 x 255 units at its 8-point dialog font.
  static constexpr unsigned kWidth = 626;
  static constexpr unsigned kHeight = 414;

  // On the display named by DISPLAY when "show" runs.
  CVideoUI() = default;
  // On the display `display_name` (empty: there is none).
  explicit CVideoUI(std::string display_name) : display_name_(std::move(display_name)) {}
  // The same, set before the first "show".
  void SetDisplay(std::string display_name) { display_name_ = std::move(display_name); }
  ~CVideoUI();
  CVideoUI(const CVideoUI&) = delete;
  CVideoUI& operator=(const CVideoUI&) = delete;

  // Starts the window thread; false (nothing done) when shown or busy. The
  // window is shown once the thread has opened it.
  bool Show();
  // Closes the window: waits for a drawing pass to end, then closes it and
  // joins its thread. Nothing when not shown.
  void Hide();

  bool IsShown() const { return shown_.load() == 1; }
  // Neither opening nor shown: a "show" would be taken.
  bool IsBusy() const { return busy_.load() != 0; }
  bool HasWindowThread() const { return window_thread_ != nullptr; }
  // The X id of the open window; 0 when none is open.
  unsigned long WindowId();

 private:
  void WindowThread(const std::string& display_name);
  void CloseWindow();

  std::optional<std::string> display_name_;
  std::atomic<std::int32_t> shown_{0};    // changed only by compare-and-swap
  std::atomic<std::int32_t> drawing_{0};  // 1 during a drawing pass (none: nothing draws)
  std::atomic<std::int32_t> busy_{0};     // 1 from Show until the window is open or has failed
  std::unique_ptr<StoppableWorker> window_thread_;
  std::mutex window_lock_;
  platform::X11EmptyWindow* window_ = nullptr;  // guarded by window_lock_; owned by the window thread
  bool closing_ = false;                        // guarded by window_lock_
};

}  // namespace Zephorama::GAMESERVER
