#include "platform/media/x11_frame_changes.h"

namespace Zephorama::platform {

namespace {

// X has no notion of a present: a program paints its picture with one or
// many drawing requests. Damage reported within this many milliseconds of
// the damage before belongs to the same picture; a later report starts the
// next one.
constexpr unsigned long kPresentGapMs = 3;

}  // namespace

void X11FrameChanges::NotePresent(unsigned long server_time_ms) {
  damaged_ = true;
  if (!last_damage_ || server_time_ms - *last_damage_ > kPresentGapMs) ++presents_;
  last_damage_ = server_time_ms;
}

std::optional<AcquiredFrame> X11FrameChanges::Take(X11ShmCapture& capture, bool moved, const Source& source) {
  const bool new_image = first_ || damaged_;
  const bool new_shape = shape_changed_;
  if (!new_image && !moved && !new_shape) return std::nullopt;
  // Damage after this point belongs to the next image.
  if (new_image) capture.SubtractDamage(source.damage);
  const X11ShmCapture::Changes changes{new_image, new_shape, moved || new_shape || first_, source.pointer_bounds,
                                       presents_, source.defer_image};
  const std::optional<AcquiredFrame> frame = capture.ComposeFrame(changes, source.drawable, source.x, source.y);
  if (!frame) return AcquiredFrame{AcquireResult::kError, {}, {}};
  first_ = false;
  damaged_ = false;
  if (new_image) presents_ = 0;
  shape_changed_ = false;
  return frame;
}

}  // namespace Zephorama::platform
