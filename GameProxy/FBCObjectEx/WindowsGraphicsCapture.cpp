/*
 * Runs a thread that pulls frames from a duplication, copies each image into the shared grab
 * textures and passes a grab record to the encode manager. Start opens the duplication before the
 * thread exists and Stop ends the thread before dropping it, so the two sides use it in turn
 * without a lock. When a capture breaks off, the thread raises need_rebuild_ and ends; stopping
 * and starting again is left to the owner's Restart. The target and the grab size have a lock
 * each, and the two are not held together.
 */
#include "GameProxy/FBCObjectEx/WindowsGraphicsCapture.h"


#include "GameProxy/FBCObjectEx/IFBCEncodeManager.h"
#include "GameProxy/FBCObjectEx/IFBCGlobalStatus.h"
#include "common/LogLevel.h"
#include "common/LogMessage.h"
#include "platform/thread_scheduling.h"

namespace Zephorama::GAMESERVER {

namespace {

// Stands for the result code of a failed capture call: our backends give
// none of their own.
constexpr int kCaptureFailed = -1;

// Indexed by texture number in RecreateGrabResult, so the order must match the texture pair: a
// failure on texture 1 is logged as R8G8B8A8.
constexpr const char* kFormatNames[2] = {"DXGI_FORMAT_B8G8R8A8_UNORM", "DXGI_FORMAT_R8G8B8A8_UNORM"};

}  // namespace

WindowsGraphicsCapture::WindowsGraphicsCapture() : WindowsGraphicsCapture(Options{}) {}

WindowsGraphicsCapture::WindowsGraphicsCapture(Options options) : options_(std::move(options)) {
  // Empty openers are filled in here so that CreateCaptureItem and ReopenScreen can call them
  // unchecked; calling an empty std::function would throw.
  if (!options_.open_window) options_.open_window = [](platform::WindowId w) { return platform::OpenWindowDuplication(w); };
  if (!options_.open_screen) {
    options_.open_screen = [] {
      platform::DuplicationOpening opening = platform::OpenDesktopDuplication();
      if (!opening.duplication) {
        ZEB_LOG(loglevel::kError) << "[Windows.Graphics.Capture] the screen cannot be captured: " << opening.failure;
      }
      // A member of a local object is not moved implicitly on return, so the move is spelled out.
      // After a failed opening this hands back null, which the callers test.
      return std::move(opening.duplication);
    };
  }
}

WindowsGraphicsCapture::~WindowsGraphicsCapture() {
  // The thread writes into the textures, so it has to end before they are released.
  Stop();
  ReleaseTextures();
}

bool WindowsGraphicsCapture::InitGrabObject() {
  if (cursor_shader_.Init()) return true;
  ZEB_LOG(loglevel::kError) << "[Windows.Graphics.Capture] Failed to create ID3D11Device, error code = "
                            << kCaptureFailed;
  return false;
}

void WindowsGraphicsCapture::SetCaptureItem(platform::WindowId window) {
  {
    std::lock_guard<std::mutex> guard(target_lock_);
    // Only records the aim. A running capture keeps its old target until Restart sees that it
    // differs from started_.
    target_ = Target{window, false};
  }
  std::lock_guard<std::mutex> guard(grab_size_lock_);
  // With 0 x 0 on record, the next image of any real size differs from it and RecreateGrabResult
  // makes both textures anew.
  grab_size_ = GrabSize{};
  need_rebuild_ = false;
}

void WindowsGraphicsCapture::SetCaptureScreen() {
  {
    std::lock_guard<std::mutex> guard(target_lock_);
    target_ = Target{0, true};
  }
  std::lock_guard<std::mutex> guard(grab_size_lock_);
  grab_size_ = GrabSize{};
  need_rebuild_ = false;
}

GrabSize WindowsGraphicsCapture::GetGrabSize() {
  std::lock_guard<std::mutex> guard(grab_size_lock_);
  return grab_size_;
}

bool WindowsGraphicsCapture::Start() {
  // A capture that runs is closed first, as its registrations are revoked.
  Stop();
  Target target;
  {
    std::lock_guard<std::mutex> guard(target_lock_);
    // Working on a copy keeps the lock free while the duplication opens. A target set in the
    // meantime differs from the copy stored in started_, so the next Restart picks it up.
    target = target_;
  }
  if (!CreateCaptureItem(target)) return false;
  const platform::OutputDescription output = duplication_->Description();
  // Written before the thread starts, because the thread owns it from then on. It serves
  // comparison and logging; the texture sizes come from each image.
  item_size_ = platform::TextureDesc{output.width, output.height};
  // Set before the thread starts: a capture that closes at once clears it in OnItemClosed, and
  // setting it afterwards would hide that.
  capturing_ = true;
  const bool screen = target.screen;
  const auto started = capture_thread_.Start([this, screen](const StopToken& token) {
    AdjustCapturePriority();
    CaptureThread(token, screen);
  });
  if (started == StoppableWorker::StartResult::kFailed) {
    ZEB_LOG(loglevel::kError)
        << "[Windows.Graphics.Capture] Failed to StartCapture() from GraphicsCaptureSession, error code = "
        << kCaptureFailed;
    capturing_ = false;
    duplication_.reset();
    return false;
  }
  std::lock_guard<std::mutex> guard(target_lock_);
  started_ = target;
  return true;
}

bool WindowsGraphicsCapture::CreateCaptureItem(const Target& target) {
  if (!target.Set()) {
    ZEB_LOG(loglevel::kError) << "[Windows.Graphics.Capture] Capture target not set. SetCaptureItem() must be called "
                                 "before InitGrabObject() to determine capture target";
    return false;
  }
  duplication_ = target.screen ? options_.open_screen() : options_.open_window(target.window);
  if (duplication_) return true;
  ZEB_LOG(loglevel::kError) << (target.screen
                                    ? "[Windows.Graphics.Capture] Failed to create GraphicsCaptureItem from HMONITOR, "
                                      "error code = "
                                    : "[Windows.Graphics.Capture] Failed to create GraphicsCaptureItem from HWND, "
                                      "error code = ")
                            << kCaptureFailed;
  ZEB_LOG(loglevel::kError) << "[Windows.Graphics.Capture] CreateGraphicsCaptureItem() failed.";
  return false;
}

void WindowsGraphicsCapture::Stop() {
  // The thread uses duplication_ without a lock, so it must have ended before the reset below.
  capture_thread_.Stop();
  capturing_ = false;
  duplication_.reset();
  std::lock_guard<std::mutex> guard(target_lock_);
  started_.reset();
}

// Acts on a closed item, and also on a target that differs from the one the
// capture runs on: a window replaced after its capture had closed would
// otherwise never be captured, since re-aiming forgets the closing.
void WindowsGraphicsCapture::Restart() {
  bool retarget = false;
  {
    std::lock_guard<std::mutex> guard(target_lock_);
    // An empty started_ differs from every target, so a Start that failed is tried again at each
    // later Restart while a target is set.
    retarget = target_.Set() && started_ != target_;
  }
  // Read and cleared in one step before the new capture starts, so a closing reported by the new
  // thread is kept for the next call.
  const bool closed = need_rebuild_.exchange(false);
  if (!closed && !retarget) return;
  Stop();
  Start();
}

void WindowsGraphicsCapture::AdjustCapturePriority() {
  // Changes the calling thread, which is why Start calls this inside the thread's own function. An
  // empty option leaves the priority alone.
  if (options_.capture_thread_nice &&
      platform::SetCurrentThreadNice(*options_.capture_thread_nice) != platform::SchedulingResult::kApplied) {
    ZEB_LOG(loglevel::kError) << "[Windows.Graphics.Capture] Failed to adjust capture thread priority ("
                              << platform::LastSchedulingError() << ")";
  }
}

void WindowsGraphicsCapture::CaptureThread(const StopToken& token, bool screen) {
  while (!token.StopRequested()) {
    // A timeout leads back to the stop check, so with a still picture a stop request waits about
    // 50 ms at the default setting.
    const platform::AcquiredFrame frame = duplication_->AcquireNextFrame(options_.acquire_timeout);
    // Inside the switch, continue goes on with the outer loop, while break leaves only the switch
    // and so reaches OnItemClosed below.
    switch (frame.result) {
      case platform::AcquireResult::kTimeout:
        continue;
      case platform::AcquireResult::kFrame:
        OnFrameArrived(frame);
        continue;
      case platform::AcquireResult::kAccessLost:
        // Only a screen is reopened in place; for a window, lost access counts as the closing of
        // the item.
        if (screen && ReopenScreen("the screen changed")) continue;
        break;
      case platform::AcquireResult::kError:
        ZEB_LOG(loglevel::kError) << "[Windows.Graphics.Capture] Failed to TryGetNextFrame() from "
                                     "Direct3D11CaptureFramePool upon FrameArrived event, error code = "
                                  << kCaptureFailed;
        break;
    }
    // A requested stop leaves through the loop condition instead, so it is not reported as a
    // closing.
    OnItemClosed();
    return;
  }
}

void WindowsGraphicsCapture::OnItemClosed() {
  ZEB_LOG(loglevel::kWarning) << "[Windows.Graphics.Capture] GraphicsCaptureItem.Closed event triggered, rebuild "
                                 "capture";
  // This runs on the capture thread, which cannot wait for its own end, so it sets flags and
  // leaves the duplication for Stop to drop.
  capturing_ = false;
  need_rebuild_ = true;
}

bool WindowsGraphicsCapture::ReopenScreen(const char* why) {
  // Dropped first, so that the old and the new duplication are not open together. If opening fails
  // the pointer stays null, and CaptureThread must leave its loop without using it.
  duplication_.reset();
  duplication_ = options_.open_screen();
  if (!duplication_) {
    ZEB_LOG(loglevel::kError) << "[Windows.Graphics.Capture] Failed to recreate Direct3D11CaptureFramePool upon "
                                 "content size of Direct3D11CaptureFrame changed, error code = "
                              << kCaptureFailed << " (" << why << ")";
    return false;
  }
  const platform::OutputDescription output = duplication_->Description();
  ZEB_LOG(loglevel::kWarning) << "[Windows.Graphics.Capture] Content size of Direct3D11CaptureFrame has changed, try "
                                 "to recreate Direct3D11CaptureFramePool. Previous size is "
                              << item_size_.width << " x " << item_size_.height << ", new size is " << output.width
                              << " x " << output.height;
  item_size_ = platform::TextureDesc{output.width, output.height};
  return true;
}

void WindowsGraphicsCapture::OnFrameArrived(const platform::AcquiredFrame& frame) {
  if (frame.info.accumulated_frames > 1) {
    ZEB_LOG(loglevel::kWarning) << "[Windows.Graphics.Capture] Got " << frame.info.accumulated_frames
                                << " frames in the frame pool, this should not happen normally";
  }
  // One load serves both the null test and the call; a second load could return null if the link
  // were cleared in between.
  IFBCGlobalStatus* status = status_.load();
  const bool draw_cursor = status != nullptr && status->GetDrawCursor() == 1;
  if (frame.info.last_present_time_us == 0 || frame.info.accumulated_frames == 0) {
    // A pointer change alone: kept for the next image.
    if (draw_cursor) UpdatePointer(frame.info);
    duplication_->ReleaseFrame();
    return;
  }
  if (frame.image.pixels == nullptr) {
    ZEB_LOG(loglevel::kError) << "[Windows.Graphics.Capture] Failed to get D3D11Texture2D from "
                                 "Direct3D11CaptureFrame, error code = "
                              << kCaptureFailed;
    duplication_->ReleaseFrame();
    return;
  }
  // A frame without a pointer update counts as taken, so the last known pointer is drawn. A failed
  // update still sends the image, without the pointer.
  const bool draw_pointer = draw_cursor && UpdatePointer(frame.info);
  ProcessFrameTexture(frame, draw_pointer);
  // Only the sizes may be read here: ProcessFrameTexture has already released the frame that the
  // pixels belong to.
  const platform::TextureDesc content{frame.image.width, frame.image.height};
  if (content == item_size_) return;
  // The duplication already reads the new size; only the record follows.
  ZEB_LOG(loglevel::kWarning) << "[Windows.Graphics.Capture] Content size of Direct3D11CaptureFrame has changed, try "
                                 "to recreate Direct3D11CaptureFramePool. Previous size is "
                              << item_size_.width << " x " << item_size_.height << ", new size is " << content.width
                              << " x " << content.height;
  item_size_ = content;
}

void WindowsGraphicsCapture::ProcessFrameTexture(const platform::AcquiredFrame& frame, bool draw_pointer) {
  const platform::DesktopImage& image = frame.image;
  if (!RecreateGrabResult(image.width, image.height)) {
    duplication_->ReleaseFrame();
    return;
  }
  grab_textures_.WriteImage(image, cursor_shader_, draw_pointer ? &pointer_ : nullptr);
  // The image has been copied by now, so the frame goes back before the encode manager runs and is
  // not held for the length of that call.
  duplication_->ReleaseFrame();
  {
    std::lock_guard<std::mutex> guard(grab_size_lock_);
    // Recorded only once both textures exist. If going from 1280 x 720 to 1920 x 1080 fails at
    // texture 1, the old size stays on record and the next 1920 x 1080 image recreates both.
    grab_size_ = GrabSize{static_cast<std::int32_t>(image.width), static_cast<std::int32_t>(image.height)};
  }
  GrabInfo grab;
  grab.texture_index = 0;
  grab.shared_handles = grab_textures_.Handles();
  grab.width = image.width;
  grab.height = image.height;
  grab.time_stamp_ms = 0;
  delivered_.fetch_add(1);
  // The record is a local variable, so the pointer is valid only during this call.
  if (IFBCEncodeManager* manager = manager_.load()) manager->NeedRebuild(&grab);
  if (IFBCGlobalStatus* status = status_.load()) status->SetRunState(1);
}

bool WindowsGraphicsCapture::RecreateGrabResult(std::uint32_t width, std::uint32_t height) {
  const platform::TextureDesc desc{width, height};
  const GrabSize previous = GetGrabSize();
  const bool size_differs = static_cast<std::uint32_t>(previous.width) != width ||
                            static_cast<std::uint32_t>(previous.height) != height;
  for (std::size_t i = 0; i < GrabTexturePair::kCount; ++i) {
    const std::shared_ptr<platform::CpuTexture>& texture = grab_textures_.Texture(i);
    // The texture's own size is checked as well as the recorded one, since a failure halfway can
    // leave texture 0 in a size that was never recorded.
    if (texture && grab_textures_.Handle(i) != 0 && !size_differs && texture->Desc() == desc) continue;
    ZEB_LOG(loglevel::kWarning) << "[Windows.Graphics.Capture] Recreate grabResult " << i << ". Previous size is "
                                << previous.width << " x " << previous.height << ", new size is " << width << " x "
                                << height;
    if (IFBCEncodeManager* manager = manager_.load()) manager->IsChannelSupported();
    if (grab_textures_.Create(i, desc) != GrabTexturePair::CreateResult::kCreated) {
      ZEB_LOG(loglevel::kError) << "[Windows.Graphics.Capture] Failed to create texture of " << kFormatNames[i]
                                << " format, error code = " << kCaptureFailed;
      return false;
    }
  }
  return true;
}

bool WindowsGraphicsCapture::UpdatePointer(const platform::DuplicationFrameInfo& info) {
  return pointer_.Take(info, 0, 0, *duplication_) == PointerInfo::Update::kTaken;
}

void WindowsGraphicsCapture::ReleaseTextures() { grab_textures_.Release(); }

}  // namespace Zephorama::GAMESERVER
