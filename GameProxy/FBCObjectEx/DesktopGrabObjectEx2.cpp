/*
 * Runs desktop capture as a loop of steps on one thread: a step takes an image from the
 * duplication, reads it into grab texture 0 and passes the grab record to the encode manager, and
 * a failed step drops the duplication and opens a new one. Duplication, textures and pointer are
 * used without a lock, because the capture thread has them to itself while it runs; they may be
 * released from elsewhere only once it has stopped. Other threads see the results through atomic
 * counters and a grab record kept under its own lock.
 */
#include "GameProxy/FBCObjectEx/DesktopGrabObjectEx2.h"

#include <algorithm>

#include <json/value.h>

#include "GSINNER.pb.h"
#include "GameProxy/FBCObjectEx/IFBCEncodeManager.h"
#include "GameProxy/FBCObjectEx/IFBCGlobalStatus.h"
#include "GameProxy/FBCObjectEx/IFBCMediaOwner.h"
#include "common/LogLevel.h"
#include "common/BigDataRecords.h"
#include "common/LogMessage.h"
#include "platform/thread_scheduling.h"

namespace Zephorama::GAMESERVER {

namespace {

using SteadyClock = std::chrono::steady_clock;

// The cast keeps the low 32 bits, so the stamp wraps after 2^32 ms, about 49.7 days. It counts
// from the steady clock's epoch and is not a time of day.
std::uint32_t MonotonicMilliseconds() {
  return static_cast<std::uint32_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now().time_since_epoch()).count());
}

const char* AcquireResultText(platform::AcquireResult result) {
  switch (result) {
    case platform::AcquireResult::kFrame: return "frame";
    case platform::AcquireResult::kTimeout: return "time-out";
    case platform::AcquireResult::kAccessLost: return "access lost";
    case platform::AcquireResult::kError: return "error";
  }
  // Reached only by a value outside the enumerators, as the switch handles each of them.
  return "unknown";
}

}  // namespace

CDesktopGrabObjectEx2::CDesktopGrabObjectEx2() : CDesktopGrabObjectEx2(Options{}) {}

// An empty factory is filled in here, so InitDuplication can call it without a test.
CDesktopGrabObjectEx2::CDesktopGrabObjectEx2(Options options) : options_(std::move(options)) {
  if (!options_.open_duplication) options_.open_duplication = [] { return platform::OpenDesktopDuplication(); };
}

CDesktopGrabObjectEx2::~CDesktopGrabObjectEx2() {
  // The thread has to end first: it uses the duplication and the textures that are released next.
  Stop();
  ReleaseDuplication();
}

bool CDesktopGrabObjectEx2::InitGrabObject() { return InitDuplication(true); }

// Opens the duplication, reads what it says about the output, then prepares the cursor shader.
// Either failure ends in ReleaseDuplication, so after false there is no duplication and the next
// GetFrame fails straight into another rebuild. The flag mutes the error lines during repeated
// attempts; the line about success is written regardless.
bool CDesktopGrabObjectEx2::InitDuplication(bool log_failure) {
  platform::DuplicationOpening opening = options_.open_duplication();
  duplication_ = std::move(opening.duplication);
  if (!duplication_) {
    if (log_failure) {
      if (!opening.failure.empty()) {
        ZEB_LOG(loglevel::kError) << "DesktopGrabObjectEx2::InitGrabObject the desktop cannot be captured: "
                                  << opening.failure;
      }
      ZEB_LOG(loglevel::kError) << "DesktopGrabObjectEx2::InitGrabObject duplicate_init failed!\n";
    }
    ReleaseDuplication();
    return false;
  }
  // Read anew at each opening, since UpdatePointer needs the origin of the output that is captured
  // now.
  output_ = duplication_->Description();
  // Where the backend can, the picture is written straight into the grab
  // texture instead of being copied there from the backend's own image.
  reads_into_texture_ = duplication_->DeferImageReads() == platform::ImageReads::kIntoTexture;
  if (!cursor_shader_.Init()) {
    if (log_failure) ZEB_LOG(loglevel::kError) << "DesktopGrabObjectEx2::InitGrabObject m_cursor_shader.Init failed!\n";
    ReleaseDuplication();
    return false;
  }
  ZEB_LOG(loglevel::kInfo) << "DesktopGrabObjectEx2::adapter = " << duplication_->BackendName() << " "
                           << output_.name << " " << output_.width << "x" << output_.height;
  return true;
}

// The status link must be set beforehand, or nothing starts. Any worker result other than kFailed
// counts as started.
bool CDesktopGrabObjectEx2::Start() {
  if (status_.load() == nullptr) return false;
  const auto started = capture_thread_.Start([this](const StopToken& token) { CaptureThread(token); });
  return started != StoppableWorker::StartResult::kFailed;
}

void CDesktopGrabObjectEx2::Stop() { capture_thread_.Stop(); }

// Must run on the capture thread itself, because both calls change the calling thread. An unset
// option skips its step; a refused one is logged and capture goes on.
void CDesktopGrabObjectEx2::ApplyThreadScheduling() {
  if (options_.capture_thread_nice &&
      platform::SetCurrentThreadNice(*options_.capture_thread_nice) != platform::SchedulingResult::kApplied) {
    ZEB_LOG(loglevel::kWarning) << "DesktopGrabObjectEx2::capture thread keeps its priority (nice "
                                << *options_.capture_thread_nice << " refused: " << platform::LastSchedulingError()
                                << ")";
  }
  if (options_.capture_thread_cpu &&
      platform::PinCurrentThreadToCpu(*options_.capture_thread_cpu) != platform::SchedulingResult::kApplied) {
    ZEB_LOG(loglevel::kWarning) << "DesktopGrabObjectEx2::capture thread is not pinned to processor "
                                << *options_.capture_thread_cpu << ": " << platform::LastSchedulingError();
  }
}

void CDesktopGrabObjectEx2::CaptureThread(const StopToken& token) {
  ApplyThreadScheduling();
  auto report_start = SteadyClock::now();
  // With the default options, failures in a row wait 5, 10, 20 and so on up to 640 ms, then 1000
  // ms each time, as 1280 is cut to the maximum. One good step brings the pause back to 5 ms. The
  // wait also ends when a stop is requested.
  std::chrono::milliseconds pause = options_.first_rebuild_pause;
  while (!token.StopRequested()) {
    if (PresentStep() == StepResult::kFailed) {
      // A duplication that cannot be opened now will not open a moment later.
      if (token.WaitFor(pause)) break;
      pause = std::min(pause * 2, options_.max_rebuild_pause);
    } else {
      pause = options_.first_rebuild_pause;
    }
    // Checked after failed steps too, so the owner keeps getting reports during an outage, then
    // with a rate of 0.
    const auto elapsed = SteadyClock::now() - report_start;
    if (elapsed <= options_.report_interval) continue;
    ReportRenderStatus(elapsed);
    report_start = SteadyClock::now();
  }
}

void CDesktopGrabObjectEx2::ReportRenderStatus(SteadyClock::duration elapsed) {
  IFBCGlobalStatus* status = status_.load();
  IFBCMediaOwner* owner = status != nullptr ? status->GetOwner() : nullptr;
  if (owner == nullptr) return;
  // At least 1 ms, so the division below cannot be by zero.
  const auto elapsed_ms = std::max<std::int64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count(), 1);
  // Half the divisor is added to round to the nearest whole rate: 60 pictures in 1004 ms give
  // (60000 + 502) / 1004 = 60, where plain division would give 59.
  NUX::PROTOCOLS::RenderStatus report;
  // Per second, whatever the interval's length.
  report.set_fps(static_cast<std::uint32_t>((std::int64_t{delivered_since_report_} * 1000 + elapsed_ms / 2) /
                                            elapsed_ms));
  // There is no texture between a release and the next image; the size is then reported as 0 x 0.
  const platform::CpuTexture* texture = grab_textures_.Texture(0).get();
  report.set_render_width(texture != nullptr ? texture->Desc().width : 0);
  report.set_render_height(texture != nullptr ? texture->Desc().height : 0);
  owner->ReportRenderStatus(report);
  delivered_since_report_ = 0;
}

// Counts the attempt before deciding, so attempts that write no line are included in the number
// PresentStep prints with the next one.
bool CDesktopGrabObjectEx2::RebuildLogDue() {
  ++attempts_since_log_;
  const auto now = SteadyClock::now();
  if (last_rebuild_log_ && now - *last_rebuild_log_ < options_.rebuild_log_interval) return false;
  last_rebuild_log_ = now;
  return true;
}

// One round of the capture loop: a frame attempt and, if that fails, one rebuild. A successful
// rebuild counts as done although no picture was delivered; the next round acquires it.
CDesktopGrabObjectEx2::StepResult CDesktopGrabObjectEx2::PresentStep() {
  if (GetFrame() == StepResult::kDone) return StepResult::kDone;
  rebuild_attempts_.fetch_add(1);
  const bool log = RebuildLogDue();
  if (log) {
    ZEB_LOG(loglevel::kWarning) << "[DesktopGrabObjectEx2]::fuction_for_present Begin Rebuild Grab (attempt "
                                << attempts_since_log_ << " since the last line)";
    attempts_since_log_ = 0;
  }
  if (IFBCEncodeManager* manager = manager_.load()) manager->IsChannelSupported();
  // Everything that came from the old duplication goes before the new one is opened, so
  // CreateResult makes new textures for the first image that follows.
  ReleaseDuplication();
  if (!InitDuplication(log)) return StepResult::kFailed;
  ZEB_LOG(loglevel::kWarning) << "[DesktopGrabObjectEx2]::fuction_for_present Grab Rebuild Succeed!";
  // With the pacing cleared, the first attempt of the next outage is logged at once.
  last_rebuild_log_.reset();
  attempts_since_log_ = 0;
  return StepResult::kDone;
}

// A time-out is a success without work, while lost access or an error fails the step and so leads
// to a rebuild. Once a frame has been acquired, each path must release it exactly once, here or in
// DeliverImage, before the next one is asked for.
CDesktopGrabObjectEx2::StepResult CDesktopGrabObjectEx2::GetFrame() {
  if (!duplication_) return StepResult::kFailed;
  // Marks the start of the wait rather than the arrival of the image.
  const std::uint32_t time_stamp_ms = MonotonicMilliseconds();
  const platform::AcquiredFrame frame = duplication_->AcquireNextFrame(options_.acquire_timeout);
  switch (frame.result) {
    case platform::AcquireResult::kTimeout: return StepResult::kDone;
    case platform::AcquireResult::kFrame: break;
    default:
      ZEB_LOG(loglevel::kWarning) << "DesktopGrabObjectEx2::duplicate_get_frame AcquireNextFrame FAILED.Error Code = "
                                  << AcquireResultText(frame.result);
      return StepResult::kFailed;
  }
  IFBCGlobalStatus* status = status_.load();
  // Asked again for each frame, so a switched setting takes effect with the next one. Without a
  // status the pointer is left out.
  const bool draw_cursor = status != nullptr && status->GetDrawCursor() == 1;
  if (frame.info.last_present_time_us == 0 || frame.info.accumulated_frames == 0) {
    // A pointer change alone: keep it for the next image (the shape can be
    // fetched only now), hand nothing over.
    if (draw_cursor) UpdatePointer(frame.info);
    duplication_->ReleaseFrame();
    return StepResult::kDone;
  }
  // Missing pixels are normal only when the image is read into the texture on delivery.
  if (frame.image.pixels == nullptr && !reads_into_texture_) {
    ZEB_LOG(loglevel::kError) << "DesktopGrabObjectEx2::duplicate_get_frame a new image without pixels";
    duplication_->ReleaseFrame();
    return StepResult::kFailed;
  }
  // Runs for each new image, which is how a changed desktop resolution is noticed and the textures
  // are replaced.
  if (!CreateResult(frame.image.width, frame.image.height)) {
    ZEB_LOG(loglevel::kError) << "DesktopGrabObjectEx2::duplicate_get_frame duplicate_create_result FAILED";
    duplication_->ReleaseFrame();
    return StepResult::kFailed;
  }
  // A failed pointer update only leaves this picture without the pointer.
  const bool draw_pointer = draw_cursor && UpdatePointer(frame.info);
  return DeliverImage(frame, time_stamp_ms, draw_pointer);
}

CDesktopGrabObjectEx2::StepResult CDesktopGrabObjectEx2::DeliverImage(const platform::AcquiredFrame& frame,
                                                                      std::uint32_t time_stamp_ms, bool draw_pointer) {
  // The pointer is drawn by the same call that fills the texture; a null pointer argument leaves
  // it out.
  const platform::ImageReadResult read =
      grab_textures_.ReadFrame(*duplication_, frame, cursor_shader_, draw_pointer ? &pointer_ : nullptr);
  // The desktop image is not kept past this point.
  duplication_->ReleaseFrame();
  if (read != platform::ImageReadResult::kRead) {
    ZEB_LOG(loglevel::kError) << "DesktopGrabObjectEx2::duplicate_get_frame the image cannot be read into the grab "
                                 "texture ("
                              << (read == platform::ImageReadResult::kSizeMismatch ? "size mismatch" : "read failed")
                              << ")";
    return StepResult::kFailed;
  }
  // The count includes the image just taken, and GetFrame has sorted out 0, so this cannot wrap. A
  // count of 4 means 3 images were presented without being delivered.
  const std::uint32_t lost = frame.info.accumulated_frames - 1;
  window_lost_ += lost;
  lost_.fetch_add(lost);
  ++delivered_since_report_;
  ShowRenderState();
  if (!grab_textures_.Texture(0) || !grab_textures_.Texture(1)) {
    ZEB_LOG(loglevel::kError)
        << "m_d3dObject.pGrabTexture[0] == nullptr || m_d3dObject.pGrabTexture[1] == nullptr";
    return StepResult::kDone;
  }
  GrabInfo grab;
  grab.texture_index = 0;
  grab.shared_handles = grab_textures_.Handles();
  grab.width = grab_textures_.Texture(0)->Desc().width;
  grab.height = grab_textures_.Texture(0)->Desc().height;
  grab.time_stamp_ms = time_stamp_ms;
  {
    // LastGrabInfo copies the record from other threads. The lock covers the assignment alone and
    // is free again before the manager is called.
    std::lock_guard<std::mutex> guard(grab_info_lock_);
    grab_info_ = grab;
  }
  delivered_.fetch_add(1);
  if (IFBCEncodeManager* manager = manager_.load()) manager->NeedRebuild(&grab);
  // Run state 1 lets queued channel orders be applied, so it is set after the manager has been
  // given the record.
  if (IFBCGlobalStatus* status = status_.load()) status->SetRunState(1);
  return StepResult::kDone;
}

// Brings both textures to the image's size and keeps one that already has it, so images of an
// unchanged size create nothing. A failure may leave one texture new and the other old; the
// rebuild that follows the failed step releases both.
bool CDesktopGrabObjectEx2::CreateResult(std::uint32_t width, std::uint32_t height) {
  const platform::TextureDesc desc{width, height};
  for (std::size_t i = 0; i < GrabTexturePair::kCount; ++i) {
    const std::shared_ptr<platform::CpuTexture>& texture = grab_textures_.Texture(i);
    if (texture && texture->Desc() == desc) continue;
    if (texture) {
      ZEB_LOG(loglevel::kInfo) << "pGrabTexture  Size Changed " << texture->Desc().height << "===>>" << height;
    }
    // Only texture 0 takes pictures: it is the one the server may write into.
    const platform::TexturePlacement placement = i == 0 && reads_into_texture_
                                                     ? platform::TexturePlacement::kSharedMemory
                                                     : platform::TexturePlacement::kProcessMemory;
    if (grab_textures_.Create(i, desc, placement) != GrabTexturePair::CreateResult::kCreated) {
      ZEB_LOG(loglevel::kError) << "DesktopGrabObjectEx2::duplicate_create_result CreateTexture2D[" << i
                                << "] pGrabTexture FAILED. size " << width << "x" << height;
      return false;
    }
  }
  return true;
}

// Hands the frame's pointer data and the output's origin to Take. Only kTaken returns true; on
// false GetFrame still delivers the picture, without the pointer.
bool CDesktopGrabObjectEx2::UpdatePointer(const platform::DuplicationFrameInfo& info) {
  const PointerInfo::Update update = pointer_.Take(info, output_.left, output_.top, *duplication_);
  // When the new shape could not be fetched the stored one is dropped, so that an outdated pointer
  // is not drawn later.
  if (update == PointerInfo::Update::kNoShape) {
    pointer_.shape_buffer.reset();
    pointer_.buffer_size = 0;
  }
  // Published after the shape may have been dropped, so observers then read 0.
  pointer_buffer_size_.store(pointer_.buffer_size);
  switch (update) {
    case PointerInfo::Update::kTaken: return true;
    case PointerInfo::Update::kNoMemory:
      ZEB_LOG(loglevel::kError) << "DesktopGrabObjectEx2::duplicate_get_cursor allocate memory for pointer FAILED.";
      return false;
    case PointerInfo::Update::kNoShape:
      ZEB_LOG(loglevel::kError) << "DesktopGrabObjectEx2::duplicate_get_cursor GetFramePointerShape FAILED.";
      return false;
  }
  return false;
}

// Writes the capture record for the log. The window opens with a picture and is closed by a
// picture, so a desktop without changes writes nothing.
void CDesktopGrabObjectEx2::ShowRenderState() {
  const auto now = SteadyClock::now();
  if (!window_start_) window_start_ = now;
  ++window_frames_;
  const auto elapsed = now - *window_start_;
  if (elapsed < options_.report_interval) return;
  window_start_.reset();
  const double seconds = std::chrono::duration<double>(elapsed).count();
  // The fraction is cut off: 61 pictures in 1.02 s are logged as 59.
  const auto fps = static_cast<std::int64_t>(window_frames_ / seconds);
  Json::Value record(Json::objectValue);
  record["index"] = "capture";
  record["fps"] = std::to_string(fps);
  record["system_lost"] = std::to_string(window_lost_);
  ReportBigDataJson(loglevel::kInfo, "GameProxy/FBCObjectEx/DesktopGrabObjectEx2", __LINE__,
                    "CDesktopGrabObjectEx2::ShowRenderState", record);
  window_frames_ = 0;
  window_lost_ = 0;
}

// Returns the object to its state before an opening, while the counters and the last grab record
// stay. The duplication goes before the textures, because it may be writing into texture 0.
void CDesktopGrabObjectEx2::ReleaseDuplication() {
  duplication_.reset();
  cursor_shader_.Release();
  pointer_ = PointerInfo{};
  pointer_buffer_size_.store(0);
  ReleaseTextures();
}

void CDesktopGrabObjectEx2::ReleaseTextures() { grab_textures_.Release(); }

// The counters are loaded one after another, so the three values may belong to slightly different
// moments.
CDesktopGrabObjectEx2::Counters CDesktopGrabObjectEx2::GetCounters() const {
  return Counters{delivered_.load(), lost_.load(), rebuild_attempts_.load()};
}

GrabInfo CDesktopGrabObjectEx2::LastGrabInfo() const {
  std::lock_guard<std::mutex> guard(grab_info_lock_);
  return grab_info_;
}

}  // namespace Zephorama::GAMESERVER
