/*
 * Passes the name of the lost display to the registered handler and, when that returns or none is
 * set, ends the process with _exit, which runs no exit handlers or static destructors.
 */
#include "platform/x11/x11_server_loss.h"

#include <X11/Xlib.h>
#include <unistd.h>

#include <atomic>

namespace Zephorama::platform {

namespace {

constexpr int kLossExitCode = 1;

std::atomic<XServerLossHandler> g_on_loss{nullptr};

int OnIoError(Display* display) {
  const char* name = display != nullptr ? DisplayString(display) : nullptr;
  if (const XServerLossHandler on_loss = g_on_loss.load()) on_loss(name != nullptr ? name : "");
  ::_exit(kLossExitCode);
}

}  // namespace

void WatchXServerLoss(XServerLossHandler on_loss) {
  // Stored before OnIoError is installed, so a loss noticed at once already finds the handler.
  g_on_loss.store(on_loss);
  XSetIOErrorHandler(OnIoError);
}

}  // namespace Zephorama::platform
