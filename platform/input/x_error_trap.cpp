#include "platform/input/x_error_trap.h"

#include <X11/Xlib.h>

#include <map>
#include <mutex>

namespace Zephorama::platform {

namespace {

std::mutex g_lock;
std::map<Display*, int> g_errors;
XErrorHandler g_previous = nullptr;

// The display side keeps a trap of its own that chains to the handler set
// before it, as this one does; each may have found the other there. An
// error that neither knows would then go round the two forever: the second
// visit on the same thread ends it.
thread_local bool t_in_handler = false;

int RecordError(Display* display, XErrorEvent* event) {
  if (t_in_handler) return 0;
  XErrorHandler previous = nullptr;
  {
    std::lock_guard<std::mutex> guard(g_lock);
    const auto entry = g_errors.find(display);
    if (entry != g_errors.end()) {
      entry->second = event->error_code;
      return 0;
    }
    previous = g_previous;
  }
  if (previous == nullptr) return 0;
  t_in_handler = true;
  const int result = previous(display, event);
  t_in_handler = false;
  return result;
}

}  // namespace

void TrapErrorsOf(Display* display) {
  const XErrorHandler before = XSetErrorHandler(RecordError);
  std::lock_guard<std::mutex> guard(g_lock);
  if (before != RecordError) g_previous = before;
  g_errors[display] = 0;
}

void ForgetErrorsOf(Display* display) {
  std::lock_guard<std::mutex> guard(g_lock);
  g_errors.erase(display);
}

int TakeTrappedError(Display* display) {
  std::lock_guard<std::mutex> guard(g_lock);
  const auto entry = g_errors.find(display);
  if (entry == g_errors.end()) return 0;
  const int error = entry->second;
  entry->second = 0;
  return error;
}

}  // namespace Zephorama::platform
