#pragma once
// A grabber of one window or of the whole screen that can be re-aimed while
// the game runs: the game-window tracking points it at the game's window
// again whenever the window is replaced, and restarts it when its source
// went away.
#include <cstdint>

#include "GameProxy/FBCObjectEx/IGrabObjectEx.h"
#include "platform/media/window_system.h"

namespace Zephorama::GAMESERVER {

struct GrabSize {
  std::int32_t width = 0;
  std::int32_t height = 0;
};

class IWindowCaptureGrabber : public IGrabObjectEx {
 public:
  // The window to capture from the next start on (0: none); forgets the
  // size grabbed so far and any earlier loss of the source.
  virtual void SetCaptureItem(platform::WindowId window) = 0;
  // The whole screen from the next start on; forgets as above.
  virtual void SetCaptureScreen() = 0;
  // Stops and starts again when the source went away since the target was
  // set; otherwise nothing.
  virtual void Restart() = 0;
  // The size of the last picture handed on; 0 x 0 before the first.
  virtual GrabSize GetGrabSize() = 0;
};

}  // namespace Zephorama::GAMESERVER
