#pragma once
// Window capture for the game proxy (grab modes 2, the whole screen, and 3,
// the game's window). On its own thread it finds the game's window by the
// game's process, builds the window grabber and starts it; in window mode it
// then keeps following the window while the game runs: finds it again when
// it is replaced, keeps it frameless, above the others and at the origin, and
// gives it the size the player asked for.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "GameProxy/FBCObjectEx/IWindowCaptureGrabber.h"
#include "common/StoppableWorker.h"
#include "platform/media/window_system.h"

namespace NUX::PROTOCOLS {
class GameResolution;
}

namespace Zephorama::GAMESERVER {

class CDisplayResolutionManager;

class CWindowCaptureManager {
 public:
  struct Options {
    std::function<platform::WindowSystemOpening()> open_windows = platform::OpenWindowSystem;
    // Makes the window grabber; empty: this build has no window capture.
    std::function<IWindowCaptureGrabber*()> make_grabber;
    // Null: the process-wide manager.
    CDisplayResolutionManager* display = nullptr;
    std::chrono::milliseconds find_pace{16};
    std::chrono::milliseconds track_pace{33};
  };

  // What the proxy lends the capture thread.
  struct Host {
    std::function<int()> game_pid;
    std::function<void()> pause_output;
    std::function<void(std::uint32_t exit_code)> game_exit;
    // Before the grabber is initialised: it gets the shared status.
    std::function<void(IGrabObjectEx& grabber)> prepare_grabber;
    // After: it gets the encode manager, which the command list gets too.
    std::function<void(IGrabObjectEx& grabber)> connect_encoder;
  };

  CWindowCaptureManager(Options options, Host host);
  // Stops the thread, then stops and releases the grabber.
  ~CWindowCaptureManager();

  CWindowCaptureManager(const CWindowCaptureManager&) = delete;
  CWindowCaptureManager& operator=(const CWindowCaptureManager&) = delete;

  bool Supported() const { return static_cast<bool>(options_.make_grabber); }
  // Starts the capture thread for grab mode 2 or 3.
  void Start(std::int32_t grab_mode);
  // Stops the thread, then stops and releases the grabber.
  void Stop();
  // Stops the thread only: the window is no longer followed nor the display
  // enlarged for it, and the grabber goes on until Stop.
  void StopTracking();

  void AdjustResolution(const NUX::PROTOCOLS::GameResolution& resolution);

  platform::WindowId GameWindow() const;

 private:
  struct ReleaseGrabber {
    void operator()(IWindowCaptureGrabber* grabber) const;
  };

  void WGCObjectManager(const StopToken& token, std::int32_t grab_mode);
  std::unique_ptr<IWindowCaptureGrabber, ReleaseGrabber> TargetGameWindow(const StopToken& token);
  std::unique_ptr<IWindowCaptureGrabber, ReleaseGrabber> TargetScreen();
  void GiveUpGame(const char* reason);
  void WGCWindowCaptrueMonitor(const StopToken& token);
  void CheckWGCWindow(platform::WindowId window);
  void AdjustGameResolution();
  void SetGameWindow(platform::WindowId window);
  // None without a display (the reason is logged once).
  platform::WindowSystem* Windows();
  CDisplayResolutionManager& Display();

  Options options_;
  Host host_;
  std::once_flag windows_opened_;
  std::unique_ptr<platform::WindowSystem> windows_;
  mutable std::mutex state_lock_;
  platform::WindowId game_window_ = 0;  // guarded by state_lock_
  GrabSize captured_;                   // guarded by state_lock_
  std::uint32_t requested_width_ = 0;   // guarded by state_lock_
  std::uint32_t requested_height_ = 0;  // guarded by state_lock_
  std::unique_ptr<IWindowCaptureGrabber, ReleaseGrabber> grabber_;  // the capture thread's
  StoppableWorker worker_;
};

}  // namespace Zephorama::GAMESERVER
