#pragma once
// The debug video window that the console commands "show" and "hide" open
// and close. This host has no window system, so the object keeps only the
// shown state and logs the change.
#include <atomic>
#include <cstdint>

namespace Zephorama::GAMESERVER {

class CVideoUI {
 public:
  // False (and nothing done) when already shown.
  bool Show();
  // Nothing when not shown.
  void Hide();
  bool IsShown() const { return shown_.load() == 1; }

 private:
  std::atomic<std::int32_t> shown_{0};  // changed only by compare-and-swap
};

}  // namespace Zephorama::GAMESERVER
