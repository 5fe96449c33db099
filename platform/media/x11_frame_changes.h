#pragma once
// The changes an X11 duplication gathers between two frames (the first
// frame, damage to its drawable, a new pointer shape, the pictures painted)
// and the frame they call for, composed through the connection's capture.
#include <cstdint>
#include <optional>
#include <utility>

#include "platform/media/desktop_duplication.h"
#include "platform/media/x11_shm_capture.h"

namespace Zephorama::platform {

class X11FrameChanges {
 public:
  // Where the frame's image and pointer come from.
  struct Source {
    unsigned long damage = 0;  // the drawable's damage object
    unsigned long drawable = 0;
    int x = 0;
    int y = 0;
    // When set, the pointer counts as visible only inside this size.
    std::optional<std::pair<std::uint32_t, std::uint32_t>> pointer_bounds;
    // A new image is left for the owner to read later (its size alone is given).
    bool defer_image = false;
  };

  // The drawable changed; its next image is due.
  void NoteDamage() { damaged_ = true; }
  // The drawable changed at this server time, as part of the picture being
  // painted or as the start of the next one.
  void NotePresent(unsigned long server_time_ms);
  void NoteShape() { shape_changed_ = true; }

  // The frame for the changes seen since the last one and a pointer that
  // `moved`; nullopt when nothing changed, kError when the image cannot be
  // read. Damage reported after this call belongs to the next image.
  std::optional<AcquiredFrame> Take(X11ShmCapture& capture, bool moved, const Source& source);

 private:
  bool first_ = true;
  bool damaged_ = false;
  bool shape_changed_ = true;
  // Pictures painted since the last image, and the server time of the last damage.
  std::uint32_t presents_ = 0;
  std::optional<unsigned long> last_damage_;
};

}  // namespace Zephorama::platform
