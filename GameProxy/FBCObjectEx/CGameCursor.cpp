/*
 * Polls a cursor source, turns the cursor's state and pictures into a device status message and
 * hands it to a registered callback. PollOnce sends only on a change, ReportCurrentCursor on
 * request; both fill the message under lock_ and call Report after releasing it, so the callback
 * never runs with lock_ held by them. Pictures are encoded to PNG on first sight of a handle and
 * then served from the cache.
 */
#include "GameProxy/FBCObjectEx/CGameCursor.h"

#include <lodepng.h>

#include <cstdlib>

#include "common/LogLevel.h"
#include "common/LogMessage.h"
#include "platform/media/xfixes_cursor_source.h"
#include "protocol_common.pb.h"

namespace Zephorama::GAMESERVER {
namespace {

using Mouse = Q9::PROTOCOLS::DeviceStatusMouse;

constexpr std::int32_t kNormalizedRange = 4096;
constexpr std::chrono::seconds kFailureLogPace{1};

// Standard cursor names (X core and freedesktop) and their style ids.
std::int32_t StyleOf(const std::string& name) {
  static const std::map<std::string, std::int32_t> kStyles = {
      {"left_ptr_watch", Mouse::CURSOR_APPSTARTING}, {"progress", Mouse::CURSOR_APPSTARTING},
      {"left_ptr", Mouse::CURSOR_ARROW},             {"default", Mouse::CURSOR_ARROW},
      {"arrow", Mouse::CURSOR_ARROW},                {"crosshair", Mouse::CURSOR_CROSS},
      {"cross", Mouse::CURSOR_CROSS},                {"hand2", Mouse::CURSOR_HAND},
      {"pointer", Mouse::CURSOR_HAND},               {"question_arrow", Mouse::CURSOR_HELP},
      {"help", Mouse::CURSOR_HELP},                  {"xterm", Mouse::CURSOR_IBEAM},
      {"text", Mouse::CURSOR_IBEAM},                 {"icon", Mouse::CURSOR_ICON},
      {"X_cursor", Mouse::CURSOR_NO},                {"not-allowed", Mouse::CURSOR_NO},
      {"sizing", Mouse::CURSOR_SIZE},                {"fleur", Mouse::CURSOR_SIZEALL},
      {"move", Mouse::CURSOR_SIZEALL},               {"all-scroll", Mouse::CURSOR_SIZEALL},
      {"bottom_left_corner", Mouse::CURSOR_SIZENESW}, {"nesw-resize", Mouse::CURSOR_SIZENESW},
      {"sb_v_double_arrow", Mouse::CURSOR_SIZENS},   {"ns-resize", Mouse::CURSOR_SIZENS},
      {"bottom_right_corner", Mouse::CURSOR_SIZENWSE}, {"nwse-resize", Mouse::CURSOR_SIZENWSE},
      {"sb_h_double_arrow", Mouse::CURSOR_SIZEWE},   {"ew-resize", Mouse::CURSOR_SIZEWE},
      {"sb_up_arrow", Mouse::CURSOR_UPARROW},        {"up-arrow", Mouse::CURSOR_UPARROW},
      {"watch", Mouse::CURSOR_WAIT},                 {"wait", Mouse::CURSOR_WAIT},
  };
  const auto found = kStyles.find(name);
  // Names are matched exactly, case included; one outside the table, such as an empty name, gets
  // CURSOR_CUSTOM.
  return found == kStyles.end() ? Mouse::CURSOR_CUSTOM : found->second;
}

bool AnyAlpha(const std::vector<std::uint8_t>& rgba) {
  // Alpha is the fourth byte of each pixel, so the scan visits bytes 3, 7, 11 and so on.
  for (std::size_t i = 3; i < rgba.size(); i += 4) {
    if (rgba[i] != 0) return true;
  }
  return false;
}

std::optional<std::string> EncodePng(const std::vector<std::uint8_t>& rgba, std::int32_t width, std::int32_t height) {
  std::vector<unsigned char> png;
  if (lodepng::encode(png, rgba, static_cast<unsigned>(width), static_cast<unsigned>(height)) != 0) {
    return std::nullopt;
  }
  return std::string(png.begin(), png.end());
}

std::optional<std::string> ColorFrameToPng(const platform::CursorFrame& frame) {
  if (frame.width <= 0 || frame.height <= 0) return std::nullopt;
  // The byte count must match exactly: a 32 x 32 frame needs 4096 bytes. Widening the first factor
  // keeps the product from overflowing 32 bits.
  if (frame.rgba.size() != static_cast<std::size_t>(frame.width) * frame.height * 4) return std::nullopt;
  return EncodePng(frame.rgba, frame.width, frame.height);
}

// A monochrome cursor: AND 0 XOR 0 black, AND 0 XOR 1 white, AND 1 XOR 0
// transparent, AND 1 XOR 1 black. A mask shorter than its size declares is
// refused, never drawn from unfilled memory.
std::optional<std::string> MaskFrameToPng(const platform::CursorFrame& frame) {
  const std::int32_t width = frame.width;
  // The mask stacks the AND rows above the XOR rows, so a mask height of 64 describes a cursor 32
  // pixels high.
  const std::int32_t height = frame.mask_height / 2;
  if (!frame.monochrome || width <= 0 || height <= 0 || frame.mask_row_bytes * 8 < width) return std::nullopt;
  // This is the size of the AND part and also the offset of the XOR part. With 4 bytes a row and
  // 32 rows, the XOR rows start at byte 128.
  const std::size_t half = static_cast<std::size_t>(frame.mask_row_bytes) * height;
  if (frame.mask.size() < half * 2) return std::nullopt;
  std::vector<std::uint8_t> rgba(static_cast<std::size_t>(width) * height * 4);
  for (std::int32_t y = 0; y < height; ++y) {
    for (std::int32_t x = 0; x < width; ++x) {
      const std::size_t byte = static_cast<std::size_t>(y) * frame.mask_row_bytes + x / 8;
      // The leftmost pixel sits in the highest bit: x = 10 is read from byte 1 of its row, bit 5.
      const int bit = 7 - x % 8;
      const bool and_bit = (frame.mask[byte] >> bit) & 1;
      const bool xor_bit = (frame.mask[half + byte] >> bit) & 1;
      std::uint8_t* pixel = &rgba[(static_cast<std::size_t>(y) * width + x) * 4];
      const bool transparent = and_bit && !xor_bit;
      const std::uint8_t level = !and_bit && xor_bit ? 255 : 0;
      pixel[0] = pixel[1] = pixel[2] = level;
      pixel[3] = transparent ? 0 : 255;
    }
  }
  // A mask that leaves every pixel transparent counts as a failure, so GetCursorFrames rejects the
  // cursor.
  if (!AnyAlpha(rgba)) return std::nullopt;
  return EncodePng(rgba, width, height);
}

}  // namespace

CGameCursor& CGameCursor::Instance() {
  static CGameCursor cursor;
  return cursor;
}

// The poll thread uses the members, so it has to end before they are destroyed.
CGameCursor::~CGameCursor() { Stop(); }

std::shared_ptr<platform::CursorSource> CGameCursor::DefaultSource() {
  const char* display = std::getenv("DISPLAY");
  if (display == nullptr || *display == '\0') return nullptr;
  return platform::XFixesCursorSource::Open(display);
}

bool CGameCursor::Initialize(DeviceStatusReportFn report) {
  std::lock_guard<std::mutex> hold(report_lock_);
  report_fn_ = std::move(report);
  return true;
}

void CGameCursor::SetCursorSource(std::shared_ptr<platform::CursorSource> source) {
  std::lock_guard<std::mutex> hold(lock_);
  source_ = std::move(source);
  // Set even for a null source, so passing null means no cursor at all and keeps Source from
  // opening the default one.
  source_set_ = true;
}

void CGameCursor::Reset() {
  std::lock_guard<std::mutex> hold(lock_);
  custom_cursors_.clear();
  // With no handle and nothing shown, the next poll that finds a visible cursor with usable
  // pictures reports it again, even if it is the same one as before. The source itself is kept.
  current_cursor_ = 0;
  shown_ = false;
}

std::size_t CGameCursor::CachedCursors() {
  std::lock_guard<std::mutex> hold(lock_);
  return custom_cursors_.size();
}

bool CGameCursor::Start() {
  // The exchange lets only one of several concurrent callers start the thread; the others get
  // false.
  if (running_.exchange(true)) return false;
  thread_.Start([this](const StopToken& token) { PollThread(token); });
  return true;
}

bool CGameCursor::Stop() {
  if (!running_.exchange(false)) return false;
  thread_.Stop();
  return true;
}

void CGameCursor::Report(Q9::PROTOCOLS::DeviceStatusInfo& info) {
  std::function<void(Q9::PROTOCOLS::DeviceStatusInfo&)> report;
  {
    std::lock_guard<std::mutex> hold(report_lock_);
    // The callback is copied so that it runs outside report_lock_ and may itself call Initialize
    // without deadlock. An empty callback drops the report.
    report = report_fn_.report;
  }
  if (report) report(info);
}

platform::CursorSource* CGameCursor::Source() {
  // Needs lock_ held. The default source is opened on first use and the outcome is remembered even
  // when it is null, so a missing display is not tried again on each poll.
  if (!source_set_) {
    source_ = DefaultSource();
    source_set_ = true;
  }
  return source_.get();
}

std::int32_t CGameCursor::ToNormalizedX(std::int32_t x) {
  const std::int32_t width = Source() != nullptr ? Source()->Screen().width : 0;
  if (width == 0) {
    ZEB_LOG(loglevel::kError) << "Get screen width error,used old width " << x;
    return x;
  }
  // Multiplying before dividing keeps the precision: x = 960 on a screen 1920 wide gives 960 *
  // 4096 / 1920 = 2048, where dividing first would give 0. The product fits 32 bits while x stays
  // below 524288.
  return x * kNormalizedRange / width;
}

std::int32_t CGameCursor::ToNormalizedY(std::int32_t y) {
  const std::int32_t height = Source() != nullptr ? Source()->Screen().height : 0;
  if (height == 0) {
    ZEB_LOG(loglevel::kError) << "Get screen height error,used old height " << y;
    return y;
  }
  return y * kNormalizedRange / height;
}

void CGameCursor::PollThread(const StopToken& token) {
  while (running_ && !token.StopRequested()) {
    PollOnce();
    token.WaitFor(kPollPace);
  }
}

void CGameCursor::SetPosition(const platform::CursorState& state, Q9::PROTOCOLS::DeviceStatusInfo& info) {
  // Needs lock_ held, because both conversions read the screen size through Source.
  auto* position = info.mutable_status_mouse()->mutable_cursor_pos();
  position->set_x(ToNormalizedX(state.x));
  position->set_y(ToNormalizedY(state.y));
}

void CGameCursor::PollOnce() {
  Q9::PROTOCOLS::DeviceStatusInfo info;
  info.set_device_type(Q9::PROTOCOLS::MOUSE);
  bool changed = false;
  {
    std::lock_guard<std::mutex> hold(lock_);
    // Read before the query and UpdateCursorShape, since both can change shown_ and the comparison
    // below needs the value of the last turn.
    const bool was_shown = shown_;
    platform::CursorSource* source = Source();
    std::optional<platform::CursorState> state = source != nullptr ? source->Query() : std::nullopt;
    if (state) {
      shown_ = state->showing;
    } else {
      // The literal is split so that the E of ErrorCode is not read as another digit of the hex
      // escape before it.
      LogFailure("GetCursorInfo failed\xEF\xBC\x8C" "ErrorCode = 0");
      // A failed query goes on with a default state. shown_ keeps its earlier value unless
      // UpdateCursorShape clears it.
      state = platform::CursorState{};
    }
    const std::uint64_t previous = current_cursor_;
    UpdateCursorShape(*state, info);
    changed = current_cursor_ != previous;
    // Has to follow UpdateCursorShape, which hides a cursor that has no usable pictures even if
    // the source says it is showing.
    info.set_show_or_hide(shown_);
    if (shown_ != was_shown) {
      // The position goes out only when the cursor turns from hidden to shown. A new handle on a
      // visible cursor is reported without it, and movement alone sends nothing.
      if (shown_) SetPosition(*state, info);
      changed = true;
    }
  }
  if (changed) Report(info);
}

void CGameCursor::ReportCurrentCursor() {
  Q9::PROTOCOLS::DeviceStatusInfo info;
  info.set_device_type(Q9::PROTOCOLS::MOUSE);
  {
    std::lock_guard<std::mutex> hold(lock_);
    platform::CursorSource* source = Source();
    const std::optional<platform::CursorState> state = source != nullptr ? source->Query() : std::nullopt;
    // This also updates the state PollOnce compares against, so a change already sent from here is
    // not sent again by the next poll.
    shown_ = state && state->showing;
    if (shown_) {
      SetPosition(*state, info);
      UpdateCursorShape(*state, info);
    }
    info.set_show_or_hide(shown_);
  }
  Report(info);
}

// Called with the lock held.
void CGameCursor::UpdateCursorShape(const platform::CursorState& state, Q9::PROTOCOLS::DeviceStatusInfo& info) {
  // The handle is recorded before its pictures are known to be usable. A cursor that cannot be
  // drawn therefore counts as a change once, not on every poll.
  current_cursor_ = state.handle;
  if (state.handle == 0) {
    shown_ = false;
    return;
  }
  const std::optional<CachedCursor> cursor = GetCursorFrames(state.handle);
  if (!cursor || cursor->frames.cursor_frames_size() == 0) {
    shown_ = false;
    return;
  }
  Q9::PROTOCOLS::DeviceStatusMouse* mouse = info.mutable_status_mouse();
  mouse->set_cursor_width(static_cast<std::uint32_t>(cursor->width));
  mouse->set_cursor_height(static_cast<std::uint32_t>(cursor->height));
  mouse->mutable_icon_cursor_hot_spot()->set_x(cursor->hot_x);
  mouse->mutable_icon_cursor_hot_spot()->set_y(cursor->hot_y);
  mouse->set_cursor_style(static_cast<Mouse::CursorStyle>(cursor->style));
  *mouse->mutable_game_cursor_data() = cursor->frames;
}

// Called with the lock held.
std::optional<CGameCursor::CachedCursor> CGameCursor::GetCursorFrames(std::uint64_t handle) {
  const auto cached = custom_cursors_.find(handle);
  // A hit does not ask the source again: a handle is taken to mean the same pictures for as long
  // as it stays in the cache.
  if (cached != custom_cursors_.end()) return cached->second;
  std::optional<platform::CursorShape> shape = source_ ? source_->Shape(handle) : std::nullopt;
  if (!shape || shape->frames.empty()) {
    LogFailure("Icon To Png failed");
    return std::nullopt;
  }
  CachedCursor cursor;
  const platform::CursorFrame& first = shape->frames.front();
  cursor.width = first.width;
  cursor.height = first.monochrome ? first.mask_height / 2 : first.height;
  cursor.hot_x = first.hot_x;
  cursor.hot_y = first.hot_y;
  cursor.style = StyleOf(shape->name);
  // A rate of 2 becomes 32, while a rate of 0 is replaced by kStillFrameRate, 512.
  const std::uint32_t rate = shape->rate * 16;
  cursor.frames.set_frame_rate(rate == 0 ? kStillFrameRate : rate);
  for (std::size_t step = 0; step < shape->frames.size(); ++step) {
    const platform::CursorFrame& frame = shape->frames[step];
    std::optional<std::string> png = frame.monochrome ? MaskFrameToPng(frame) : ColorFrameToPng(frame);
    if (!png) {
      LogFailure("Icon To Png failed");
      // One bad frame rejects the whole cursor. Nothing is cached, so the next poll with this
      // handle tries again.
      return std::nullopt;
    }
    auto* out = cursor.frames.add_cursor_frames();
    out->set_step_frame(static_cast<std::uint32_t>(step));
    out->mutable_cursor_hot_spot()->set_x(frame.hot_x);
    out->mutable_cursor_hot_spot()->set_y(frame.hot_y);
    out->set_frame_data(std::move(*png));
  }
  // The test comes before the insert, so the map levels off at 31 entries: at 31 one is erased,
  // leaving 30, and the new one makes 31 again.
  if (custom_cursors_.size() > kCacheLimit) {
    custom_cursors_.erase(custom_cursors_.begin());
    ZEB_LOG(loglevel::kInfo) << "m_customCursors.size() > 30";
  }
  custom_cursors_[handle] = cursor;
  return cursor;
}

// Failures repeat every poll turn while they last: logged once a second.
void CGameCursor::LogFailure(const char* text) {
  const auto now = std::chrono::steady_clock::now();
  // All failure texts share one time stamp, so a failure of one kind also silences the other kind
  // for the rest of that second.
  if (now - last_failure_log_ < kFailureLogPace) return;
  last_failure_log_ = now;
  ZEB_LOG(loglevel::kInfo) << text;
}

}  // namespace Zephorama::GAMESERVER
