/*
 * Keeps the last protocol error code of each registered connection in one map, which a single Xlib
 * error handler fills and Take reads and resets. A connection's errors are recorded only between
 * Watch and Forget; errors of other displays go on to the earlier handler. One mutex guards both
 * the map and that handler's pointer.
 */
#include "platform/x11/x11_error_trap.h"

#include <X11/Xlib.h>

#include <map>
#include <mutex>

namespace Zephorama::platform {

namespace {

std::mutex g_error_lock;
std::map<Display*, int> g_last_error;
XErrorHandler g_previous_handler = nullptr;

int RecordError(Display* display, XErrorEvent* event) {
  XErrorHandler previous = nullptr;
  {
    std::lock_guard<std::mutex> guard(g_error_lock);
    const auto entry = g_last_error.find(display);
    if (entry != g_last_error.end()) {
      entry->second = event->error_code;
      return 0;
    }
    // Copied under the lock but called after its release, so the earlier handler runs without
    // g_error_lock held.
    previous = g_previous_handler;
  }
  return previous != nullptr ? previous(display, event) : 0;
}

}  // namespace

void X11ErrorTrap::Watch(_XDisplay* display) {
  std::lock_guard<std::mutex> guard(g_error_lock);
  const XErrorHandler before = XSetErrorHandler(RecordError);
  // A repeated Watch gets RecordError itself back; storing it would make RecordError call itself
  // without end for an unregistered display.
  if (before != RecordError) g_previous_handler = before;
  g_last_error[display] = 0;
}

void X11ErrorTrap::Forget(_XDisplay* display) {
  std::lock_guard<std::mutex> guard(g_error_lock);
  g_last_error.erase(display);
}

int X11ErrorTrap::Take(_XDisplay* display) {
  std::lock_guard<std::mutex> guard(g_error_lock);
  const auto entry = g_last_error.find(display);
  if (entry == g_last_error.end()) return 0;
  const int taken = entry->second;
  entry->second = 0;
  return taken;
}

}  // namespace Zephorama::platform
