#pragma once
// The desktop grabber: a capture thread takes every new desktop image from
// the output's duplication, copies it (with the pointer drawn in, when the
// status asks for it) into shared grab texture 0 under the texture's write
// lock, and hands the grab record to the encode manager. It does not pace:
// the encoders read the texture at their own rate. A broken duplication is
// rebuilt with a growing pause between failed attempts, for as long as it
// takes: the grabber never turns to another source. Once per interval
// it reports its statistics to the owner and to the big-data log.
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
#include "GameProxy/FBCObjectEx/IGrabObjectEx.h"
#include "GameProxy/FBCObjectEx/PointerInfo.h"
#include "common/StoppableWorker.h"
#include "platform/media/cpu_texture.h"
#include "platform/media/desktop_duplication.h"

namespace Zephorama::GAMESERVER {

class CDesktopGrabObjectEx2 : public GrabObjectLinks<IGrabObjectEx> {
 public:
  // Opens the output's duplication; none, with the reason, when it cannot be
  // opened.
  using DuplicationFactory = std::function<platform::DuplicationOpening()>;

  struct Options {
    // Empty: the X11 display that DISPLAY names.
    DuplicationFactory open_duplication;
    std::chrono::milliseconds acquire_timeout{50};
    // Statistics are reported after the first step that ends past it.
    std::chrono::milliseconds report_interval{1000};
    // Pause after a failed rebuild: doubles from the first up to the last.
    std::chrono::milliseconds first_rebuild_pause{5};
    std::chrono::milliseconds max_rebuild_pause{1000};
    // The rebuild lines are written at most once per this interval.
    std::chrono::milliseconds rebuild_log_interval{1000};
    // Best effort; nothing leaves the capture thread as it starts.
    std::optional<int> capture_thread_nice = -10;
    std::optional<int> capture_thread_cpu;
  };

  struct Counters {
    std::uint64_t delivered = 0;         // pictures handed to the encode manager
    std::uint64_t lost = 0;              // presented images never delivered
    std::uint64_t rebuild_attempts = 0;  // duplication rebuilds tried
  };

  CDesktopGrabObjectEx2();
  explicit CDesktopGrabObjectEx2(Options options);
  ~CDesktopGrabObjectEx2() override;

  CDesktopGrabObjectEx2(const CDesktopGrabObjectEx2&) = delete;
  CDesktopGrabObjectEx2& operator=(const CDesktopGrabObjectEx2&) = delete;

  bool InitGrabObject() override;
  bool Start() override;
  void Stop() override;

  // Read by observers on any thread.
  Counters GetCounters() const;
  GrabInfo LastGrabInfo() const;
  std::uint32_t PointerBufferSize() const { return pointer_buffer_size_.load(); }

 private:
  enum class StepResult { kDone, kFailed };

  bool InitDuplication(bool log_failure);
  void CaptureThread(const StopToken& token);
  void ApplyThreadScheduling();
  StepResult PresentStep();
  StepResult GetFrame();
  StepResult DeliverImage(const platform::AcquiredFrame& frame, std::uint32_t time_stamp_ms, bool draw_pointer);
  bool CreateResult(std::uint32_t width, std::uint32_t height);
  bool UpdatePointer(const platform::DuplicationFrameInfo& info);
  void ShowRenderState();
  void ReportRenderStatus(std::chrono::steady_clock::duration elapsed);
  bool RebuildLogDue();
  void ReleaseDuplication();
  void ReleaseTextures();

  Options options_;
  std::unique_ptr<platform::DesktopDuplication> duplication_;
  platform::OutputDescription output_;
  // The duplication's images are read into texture 0 on delivery (it may be
  // written in place): set with the duplication, then the capture thread's.
  bool reads_into_texture_ = false;
  GrabTexturePair grab_textures_;
  mutable std::mutex grab_info_lock_;
  GrabInfo grab_info_;    // guarded by grab_info_lock_
  PointerInfo pointer_;   // the capture thread's
  std::atomic<std::uint32_t> pointer_buffer_size_{0};
  CCursorShader cursor_shader_;
  StoppableWorker capture_thread_;

  // Capture-thread state.
  std::uint32_t delivered_since_report_ = 0;
  std::optional<std::chrono::steady_clock::time_point> window_start_;
  std::uint32_t window_frames_ = 0;
  std::uint32_t window_lost_ = 0;
  std::optional<std::chrono::steady_clock::time_point> last_rebuild_log_;
  std::uint64_t attempts_since_log_ = 0;

  std::atomic<std::uint64_t> delivered_{0};
  std::atomic<std::uint64_t> lost_{0};
  std::atomic<std::uint64_t> rebuild_attempts_{0};
};

}  // namespace Zephorama::GAMESERVER
