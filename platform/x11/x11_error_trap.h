#pragma once
// Xlib calls one process-wide handler for protocol errors and ends the
// process when none is set. Every X connection of ours registers here, so
// that the errors of each connection are kept apart and a failing request is
// reported to the code that made it; errors of connections that are not ours
// go to the handler that was set before.
struct _XDisplay;

namespace Zephorama::platform {

class X11ErrorTrap {
 public:
  // Starts recording the errors of this connection (installs the handler once).
  static void Watch(_XDisplay* display);
  // Before the connection is closed.
  static void Forget(_XDisplay* display);
  // The last error code since the previous call; 0 when there was none.
  static int Take(_XDisplay* display);
};

}  // namespace Zephorama::platform
