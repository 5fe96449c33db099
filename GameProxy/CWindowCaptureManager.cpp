/*
 * Runs window capture on one worker thread: WGCObjectManager picks the target, makes a grabber for
 * it, has the host prepare it, initialises it, connects the encoder and starts it. In game-window
 * mode the same thread then stays in WGCWindowCaptrueMonitor and aims the grabber anew when the
 * window is replaced. The window id and the requested size are shared with calling threads under
 * state_lock_. AdjustResolution stores a request and applies it at once, and the tracking loop
 * applies it again whenever the captured size differs. When no target can be had, GiveUpGame ends
 * the game through the host's callbacks.
 */
#include "GameProxy/CWindowCaptureManager.h"

#include "GameProxy/CDisplayResolutionManager.h"
#include "GameProxy/FBCObjectEx/IFBCGlobalStatus.h"
#include "common/LogLevel.h"
#include "common/LogMessage.h"
#include "protocol_common_old.pb.h"

namespace Zephorama::GAMESERVER {
namespace {

// The display size asked for when a player wants more than the screen has.
constexpr std::uint32_t kLargestWidth = 3840;
constexpr std::uint32_t kLargestHeight = 2160;
// A window this close to the origin counts as being there.
constexpr std::int32_t kOriginSlack = 1;

}  // namespace

void CWindowCaptureManager::ReleaseGrabber::operator()(IWindowCaptureGrabber* grabber) const {
  // The grabber is given up by its own Release, not by delete. Stop comes first even for a grabber
  // whose InitGrabObject failed and that was never started.
  grabber->Stop();
  grabber->Release();
}

CWindowCaptureManager::CWindowCaptureManager(Options options, Host host)
    : options_(std::move(options)), host_(std::move(host)) {}

CWindowCaptureManager::~CWindowCaptureManager() { Stop(); }

void CWindowCaptureManager::Start(std::int32_t grab_mode) {
  worker_.Start([this, grab_mode](const StopToken& token) { WGCObjectManager(token, grab_mode); });
}

// The grabber goes with the thread: it calls into the proxy's encode
// manager, which the proxy releases after this.
void CWindowCaptureManager::Stop() {
  // grabber_ has no lock, so the thread that uses it has to end before the pointer is reset.
  worker_.Stop();
  grabber_.reset();
}

void CWindowCaptureManager::StopTracking() { worker_.Stop(); }

platform::WindowSystem* CWindowCaptureManager::Windows() {
  // The capture thread or a caller of AdjustResolution may get here first, so the opening runs
  // once for both and its outcome is kept. Without an opener windows_ stays null.
  std::call_once(windows_opened_, [this] {
    if (!options_.open_windows) return;
    platform::WindowSystemOpening opening = options_.open_windows();
    if (!opening.failure.empty()) {
      ZEB_LOG(loglevel::kError) << "[CFBCGameProxy::WGCObjectManager] the game's windows cannot be read: "
                                << opening.failure;
    }
    windows_ = std::move(opening.windows);
  });
  return windows_.get();
}

CDisplayResolutionManager& CWindowCaptureManager::Display() {
  return options_.display != nullptr ? *options_.display : CDisplayResolutionManager::Instance();
}

platform::WindowId CWindowCaptureManager::GameWindow() const {
  std::lock_guard<std::mutex> guard(state_lock_);
  return game_window_;
}

void CWindowCaptureManager::SetGameWindow(platform::WindowId window) {
  std::lock_guard<std::mutex> guard(state_lock_);
  game_window_ = window;
}

void CWindowCaptureManager::WGCObjectManager(const StopToken& token, std::int32_t grab_mode) {
  const bool window_mode = grab_mode == IFBCGlobalStatus::kGrabWindowsCaptureGameWindow;
  std::unique_ptr<IWindowCaptureGrabber, ReleaseGrabber> grabber =
      window_mode ? TargetGameWindow(token) : TargetScreen();
  if (!grabber) return;
  if (host_.prepare_grabber) host_.prepare_grabber(*grabber);
  const bool initialised = grabber->InitGrabObject();
  grabber_ = std::move(grabber);  // held even when it cannot capture
  if (!initialised) {
    ZEB_LOG(loglevel::kError) << "[CFBCGameProxy::StartGame] Failed InitGrabObject()";
    return;
  }
  if (host_.connect_encoder) host_.connect_encoder(*grabber_);
  grabber_->Start();
  ZEB_LOG(loglevel::kInfo) << "[CFBCGameProxy::WGCObjectManager] StartFBCGrab ";
  // A whole screen needs no following, so in that mode the thread's work ends here while the
  // grabber goes on.
  if (window_mode) WGCWindowCaptrueMonitor(token);
}

// The game's window is looked for until it shows or the thread is stopped.
std::unique_ptr<IWindowCaptureGrabber, CWindowCaptureManager::ReleaseGrabber> CWindowCaptureManager::TargetGameWindow(
    const StopToken& token) {
  // A host without a game_pid callback counts as having no game process.
  const int pid = host_.game_pid ? host_.game_pid() : 0;
  if (pid <= 0) {
    GiveUpGame("[CFBCGameProxy::WGCObjectManager] no game process to find the window of, game Exit!");
    return nullptr;
  }
  platform::WindowSystem* windows = Windows();
  if (windows == nullptr) {
    GiveUpGame("[CFBCGameProxy::WGCObjectManager] no windows to find the game's window among, game Exit!");
    return nullptr;
  }
  std::optional<platform::WindowId> found;
  // The search comes before the wait, so a window that is already there costs no pause. A stop
  // during the wait returns null without GiveUpGame, so it is not treated as a game exit.
  while (!(found = windows->FindProcessWindow(pid))) {
    if (token.WaitFor(options_.find_pace)) return nullptr;
  }
  ZEB_LOG(loglevel::kInfo) << "[CFBCGameProxy::WGCObjectManager] Find game window";
  SetGameWindow(*found);
  // The frame and position are put right before the grabber is aimed, so that capture begins on
  // the adjusted window.
  CheckWGCWindow(*found);
  // make_grabber must be set, as Supported tells; calling an empty std::function throws. A null
  // result ends the capture thread quietly.
  std::unique_ptr<IWindowCaptureGrabber, ReleaseGrabber> grabber(options_.make_grabber());
  if (grabber) grabber->SetCaptureItem(*found);
  return grabber;
}

std::unique_ptr<IWindowCaptureGrabber, CWindowCaptureManager::ReleaseGrabber> CWindowCaptureManager::TargetScreen() {
  platform::WindowSystem* windows = Windows();
  // The size itself is not used here; having one is the test for a screen to capture.
  if (windows == nullptr || !windows->ScreenSize()) {
    GiveUpGame("[CFBCGameProxy::WGCObjectManager] Monitor is NULL. game Exit!");
    return nullptr;
  }
  std::unique_ptr<IWindowCaptureGrabber, ReleaseGrabber> grabber(options_.make_grabber());
  if (grabber) grabber->SetCaptureScreen();
  return grabber;
}

void CWindowCaptureManager::GiveUpGame(const char* reason) {
  // Output is paused before the exit callback runs, and a callback the host left empty is skipped.
  if (host_.pause_output) host_.pause_output();
  ZEB_LOG(loglevel::kError) << reason;
  if (host_.game_exit) host_.game_exit(0);
}

// One pass per pace until the proxy stops the thread.
void CWindowCaptureManager::WGCWindowCaptrueMonitor(const StopToken& token) {
  // The pid is read once, so a replacement window is searched for under the same process for the
  // whole run.
  const int pid = host_.game_pid ? host_.game_pid() : 0;
  while (!token.WaitFor(options_.track_pace)) {
    platform::WindowId window = GameWindow();
    // Windows() is not null here: this loop is reached only after TargetGameWindow found a window
    // through it, and the pointer is not replaced while the thread runs.
    if (window == 0 || !Windows()->IsWindow(window)) {
      if (window != 0) {
        SetGameWindow(0);
        // The grabber lets go of the vanished window before the search. If nothing is found, the
        // id stays 0 and later passes go straight to searching.
        grabber_->SetCaptureItem(0);
      }
      const std::optional<platform::WindowId> found = Windows()->FindProcessWindow(pid);
      if (!found) continue;
      window = *found;
      SetGameWindow(window);
      ZEB_LOG(loglevel::kInfo) << "[CFBCGameProxy::WGCObjectManager] Find game window";
      grabber_->SetCaptureItem(window);
    }
    CheckWGCWindow(window);
    grabber_->Restart();
    const GrabSize grabbed = grabber_->GetGrabSize();
    bool resize = false;
    {
      std::lock_guard<std::mutex> guard(state_lock_);
      captured_ = grabbed;
      // A zero on either side means no size is known or none was asked for, so nothing is resized.
      // A grab of 1920 x 1080 against a request of 1280 x 720 sets the flag.
      resize = grabbed.width > 0 && grabbed.height > 0 && requested_width_ > 0 && requested_height_ > 0 &&
               (static_cast<std::uint32_t>(grabbed.width) != requested_width_ ||
                static_cast<std::uint32_t>(grabbed.height) != requested_height_);
    }
    // Called after the block has released state_lock_, because AdjustGameResolution takes the same
    // non-recursive lock.
    if (resize) AdjustGameResolution();
  }
}

void CWindowCaptureManager::CheckWGCWindow(platform::WindowId window) {
  platform::WindowSystem& windows = *Windows();  // the game's window was found in them
  if (window == 0 || !windows.IsWindow(window)) return;
  // A window whose frame state cannot be read is treated as frameless and left alone.
  if (windows.HasFrame(window).value_or(false)) {
    // The size is read before the frame goes, so the window can be given it back: 1280 x 720 at
    // (100, 50) becomes 1280 x 720 at (0, 0).
    const std::optional<platform::WindowPlacement> client = windows.Placement(window);
    windows.RemoveFrame(window);
    if (client) windows.MoveResize(window, platform::WindowPlacement{0, 0, client->width, client->height});
    ZEB_LOG(loglevel::kInfo) << "[CFBCGameProxy::CheckWGCWindow] Set window is borderless";
  }
  const std::optional<platform::WindowPlacement> placement = windows.Placement(window);
  // Only offsets above the slack count: (1, 1) stays, (2, 0) is moved, and a negative position is
  // left as it is.
  if (placement && (placement->x > kOriginSlack || placement->y > kOriginSlack)) {
    windows.RaiseToTopAt(window, 0, 0);
    ZEB_LOG(loglevel::kInfo) << "[CFBCGameProxy::CheckWGCWindow] Set Window pos to (0, 0)";
  }
}

void CWindowCaptureManager::AdjustResolution(const NUX::PROTOCOLS::GameResolution& resolution) {
  {
    std::lock_guard<std::mutex> guard(state_lock_);
    // A missing field is stored as 0, which the resizing code reads as no request.
    requested_width_ = resolution.has_render_width() ? resolution.render_width() : 0;
    requested_height_ = resolution.has_render_height() ? resolution.render_height() : 0;
  }
  ZEB_LOG(loglevel::kInfo) << "[CFBCGameProxy::AdjustResolution] render_width: " << resolution.render_width()
                           << ", render_height: " << resolution.render_height();
  AdjustGameResolution();
}

void CWindowCaptureManager::AdjustGameResolution() {
  platform::WindowId window = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  {
    // The values are copied out so that the lock is not held during the window system calls below.
    std::lock_guard<std::mutex> guard(state_lock_);
    window = game_window_;
    width = requested_width_;
    height = requested_height_;
  }
  platform::WindowSystem* windows = Windows();
  if (windows == nullptr) return;  // no display to resize anything on
  // Both dimensions must be given; with only one of them the window keeps its size.
  if (window != 0 && width > 0 && height > 0) {
    const platform::WindowChange moved = windows->MoveResize(window, platform::WindowPlacement{0, 0, width, height});
    if (moved == platform::WindowChange::kDone) {
      ZEB_LOG(loglevel::kInfo) << "[CFBCGameProxy::AdjustGameResolution] MoveWindow to " << width << " * " << height;
    } else {
      ZEB_LOG(loglevel::kError) << "[CFBCGameProxy::AdjustGameResolution] MoveWindow to " << width << " * " << height
                                << " error: " << platform::WindowChangeText(moved);
    }
  }
  const std::optional<platform::DisplaySize> screen = windows->ScreenSize();
  // One dimension that is too small is enough: a 2560 x 1080 request on a 1920 x 1080 screen asks
  // for the largest size. This is checked even while no game window is known.
  if (screen && (screen->width < width || screen->height < height)) {
    Display().SaveResolution();
    Display().ModifyResolution(kLargestWidth, kLargestHeight);
  }
}

}  // namespace Zephorama::GAMESERVER
