#pragma once
// Xlib calls one process-wide handler when a connection's server goes away
// (or the connection breaks), and without one it ends the process with
// exit(1) from whichever thread noticed, running static destructors under
// live threads. The agent sets its own: it is told the display's name and
// ends the process its own way.
namespace Zephorama::platform {

// Gets the name of the display whose server went away; must not return.
using XServerLossHandler = void (*)(const char* display_name);

// Makes `on_loss` the handler for every X connection of the process, those
// of our run-time libraries included. Should it return, the process ends at
// once with exit code 1.
void WatchXServerLoss(XServerLossHandler on_loss);

}  // namespace Zephorama::platform
