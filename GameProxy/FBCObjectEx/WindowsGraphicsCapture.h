#pragma once
// The window grabber: captures one window (or the whole screen) through the
// duplication layer and copies every arrived image, with the pointer drawn
// in when the status asks for it, into the two shared grab textures, then
// hands the grab record to the encode manager, as the desktop grabber does.
// A capture thread stands for the capture system's frame callbacks. When the
// window goes away the item counts as closed: the capture ends and the
// owner's next Restart opens it again from the stored target. A screen whose
// size changes is reopened in place, as a frame pool is recreated.
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "GameProxy/FBCObjectEx/CCursorShader.h"
#include "GameProxy/FBCObjectEx/GrabInfo.h"
#include "GameProxy/FBCObjectEx/GrabTexturePair.h"
#include "GameProxy/FBCObjectEx/GrabObjectLinks.h"
#include "GameProxy/FBCObjectEx/IWindowCaptureGrabber.h"
#include "GameProxy/FBCObjectEx/PointerInfo.h"
#include "common/StoppableWorker.h"
#include "platform/media/cpu_texture.h"
#include "platform/media/desktop_duplication.h"

namespace Zephorama::GAMESERVER {

class WindowsGraphicsCapture : public GrabObjectLinks<IWindowCaptureGrabber> {
 public:
  struct Options {
    // Empty: the X11 display's window, and the desktop duplication.
    std::function<std::unique_ptr<platform::DesktopDuplication>(platform::WindowId)> open_window;
    std::function<std::unique_ptr<platform::DesktopDuplication>()> open_screen;
    std::chrono::milliseconds acquire_timeout{50};
    // Best effort, at every start; a refusal is only logged.
    std::optional<int> capture_thread_nice = -10;
  };

  WindowsGraphicsCapture();
  explicit WindowsGraphicsCapture(Options options);
  ~WindowsGraphicsCapture() override;

  WindowsGraphicsCapture(const WindowsGraphicsCapture&) = delete;
  WindowsGraphicsCapture& operator=(const WindowsGraphicsCapture&) = delete;

  bool InitGrabObject() override;
  bool Start() override;
  void Stop() override;

  void SetCaptureItem(platform::WindowId window) override;
  void SetCaptureScreen() override;
  void Restart() override;
  GrabSize GetGrabSize() override;

  // Pictures handed to the encode manager so far (any thread).
  std::uint64_t Delivered() const { return delivered_.load(); }
  bool Capturing() const { return capturing_.load(); }

 private:
  struct Target {
    platform::WindowId window = 0;
    bool screen = false;
    bool operator==(const Target& other) const { return window == other.window && screen == other.screen; }
    bool operator!=(const Target& other) const { return !(*this == other); }
    bool Set() const { return window != 0 || screen; }
  };

  void AdjustCapturePriority();
  bool CreateCaptureItem(const Target& target);
  void CaptureThread(const StopToken& token, bool screen);
  void OnItemClosed();
  bool ReopenScreen(const char* why);
  void OnFrameArrived(const platform::AcquiredFrame& frame);
  void ProcessFrameTexture(const platform::AcquiredFrame& frame, bool draw_pointer);
  bool RecreateGrabResult(std::uint32_t width, std::uint32_t height);
  bool UpdatePointer(const platform::DuplicationFrameInfo& info);
  void ReleaseTextures();

  Options options_;

  // The target, and the one the running capture was started with.
  std::mutex target_lock_;
  Target target_;                  // guarded by target_lock_
  std::optional<Target> started_;  // guarded by target_lock_
  std::atomic<bool> need_rebuild_{false};
  std::atomic<bool> capturing_{false};
  StoppableWorker capture_thread_;

  // The capture thread's while it runs; the owner's otherwise.
  std::unique_ptr<platform::DesktopDuplication> duplication_;
  platform::TextureDesc item_size_;
  GrabTexturePair grab_textures_;
  PointerInfo pointer_;
  CCursorShader cursor_shader_;

  std::mutex grab_size_lock_;
  GrabSize grab_size_;  // guarded by grab_size_lock_
  std::atomic<std::uint64_t> delivered_{0};
};

}  // namespace Zephorama::GAMESERVER
