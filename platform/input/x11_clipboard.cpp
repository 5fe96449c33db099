/*
 * Offers text to other X clients through the CLIPBOARD selection and reads the text they offer. A
 * server thread polls the connection and answers selection requests from text_, while ReadText,
 * SetText, WaitTaken and Clear run on their callers' threads over the same connection. lock_
 * therefore covers both the shared text and the X traffic. Generation counters tie each SetText to
 * the request that fetched its text, which is what WaitTaken waits for.
 */
#include "platform/input/x11_clipboard.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/agent_thread.h"
#include "platform/x11/x11_error_trap.h"

namespace Zephorama::platform {

namespace {

constexpr std::chrono::milliseconds kReadTimeout{300};
constexpr int kServePollMs = 100;
// XGetWindowProperty counts its length in 32-bit units, so 64 KiB is 16384 of them.
constexpr long kMaxReadLongs = static_cast<long>(X11Clipboard::kMaxTextBytes / 4);

// Without a display there is no clipboard to share with the game: nothing is
// read and every text is refused, so a paste says in the log that it failed.
class NoClipboard : public Clipboard {
 public:
  std::optional<std::string> ReadText() override { return std::nullopt; }
  ClipboardResult SetText(const std::string&) override { return ClipboardResult::kFailed; }
  bool WaitTaken(std::chrono::milliseconds) override { return false; }
  void Clear() override {}
  std::string BackendName() const override { return "none"; }
};

}  // namespace

struct X11Clipboard::Connection {
  Display* display = nullptr;
  Window window = 0;
  Atom clipboard = 0, utf8 = 0, targets = 0, text = 0, incr = 0, property = 0;

  ~Connection() {
    // The display is null when XOpenDisplay failed in Open, which then drops this object.
    if (display == nullptr) return;
    X11ErrorTrap::Forget(display);
    XCloseDisplay(display);
  }
};

std::unique_ptr<X11Clipboard> X11Clipboard::Open(const std::string& display_name) {
  auto connection = std::make_unique<Connection>();
  connection->display = XOpenDisplay(display_name.empty() ? nullptr : display_name.c_str());
  if (connection->display == nullptr) return nullptr;
  Display* display = connection->display;
  X11ErrorTrap::Watch(display);
  // Never mapped, so it stays invisible; it exists to own the selection and to receive the
  // property that ReadText asks for.
  connection->window = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 1, 1, 0, 0, 0);
  connection->clipboard = XInternAtom(display, "CLIPBOARD", False);
  connection->utf8 = XInternAtom(display, "UTF8_STRING", False);
  connection->targets = XInternAtom(display, "TARGETS", False);
  connection->text = XInternAtom(display, "TEXT", False);
  connection->incr = XInternAtom(display, "INCR", False);
  connection->property = XInternAtom(display, "ZEB_CLIPBOARD_TEXT", False);
  XSync(display, False);
  return std::unique_ptr<X11Clipboard>(new X11Clipboard(std::move(connection)));
}

X11Clipboard::X11Clipboard(std::unique_ptr<Connection> connection) : connection_(std::move(connection)) {
  // Without a pipe both ends are -1, and Serve notices a stop only through its poll timeout,
  // within about 100 ms.
  if (::pipe2(wake_pipe_, O_CLOEXEC | O_NONBLOCK) != 0) wake_pipe_[0] = wake_pipe_[1] = -1;
  server_ = StartAgentThread([this] { Serve(); });
}

X11Clipboard::~X11Clipboard() {
  {
    std::lock_guard<std::mutex> guard(lock_);
    stop_ = true;
  }
  // The byte ends the server thread's poll at once. The thread is joined before Clear and before
  // the pipe is closed, because it uses both the pipe and the connection until it returns.
  if (wake_pipe_[1] >= 0) {
    const char byte = 0;
    (void)!::write(wake_pipe_[1], &byte, 1);
  }
  server_.join();
  Clear();
  for (int fd : wake_pipe_) {
    if (fd >= 0) ::close(fd);
  }
}

void X11Clipboard::Serve() {
  const int x_fd = ConnectionNumber(connection_->display);
  for (;;) {
    {
      std::lock_guard<std::mutex> guard(lock_);
      if (stop_) return;
      // Queued events are handled before each poll: a round trip made by another method may
      // already have moved events from the socket into Xlib's queue, where poll cannot see them.
      HandlePendingEvents();
    }
    // Polled without lock_, so callers can use the connection while the thread waits.
    pollfd ready[2] = {{x_fd, POLLIN, 0}, {wake_pipe_[0], POLLIN, 0}};
    ::poll(ready, wake_pipe_[0] >= 0 ? 2 : 1, kServePollMs);
  }
}

void X11Clipboard::HandlePendingEvents() {
  Display* display = connection_->display;
  while (XPending(display) > 0) {
    XEvent event;
    XNextEvent(display, &event);
    HandleEvent(&event);
  }
}

void X11Clipboard::HandleEvent(void* raw) {
  XEvent& event = *static_cast<XEvent*>(raw);
  Connection& c = *connection_;
  if (event.type == SelectionClear && event.xselectionclear.selection == c.clipboard) {
    // A clear can arrive after we took the clipboard back (it was queued
    // while we set new text): only a clear that still holds drops the text.
    if (XGetSelectionOwner(c.display, c.clipboard) != c.window) text_.reset();
    return;
  }
  if (event.type != SelectionRequest) return;
  const XSelectionRequestEvent& request = event.xselectionrequest;
  XEvent reply{};
  reply.xselection.type = SelectionNotify;
  reply.xselection.requestor = request.requestor;
  reply.xselection.selection = request.selection;
  reply.xselection.target = request.target;
  reply.xselection.time = request.time;
  // None tells the requestor that it was refused. It is replaced only once data has been written,
  // and the reply goes out either way so that the requestor is not left waiting.
  reply.xselection.property = None;
  // Old clients name no property: the target's name is used then.
  const Atom property = request.property != None ? request.property : request.target;
  if (request.selection == c.clipboard && text_) {
    if (request.target == c.targets) {
      // Xlib takes format 32 data as an array of longs, which is what Atom values are, so the
      // array can be passed as it stands.
      const Atom offered[] = {c.targets, c.utf8, XA_STRING, c.text};
      XChangeProperty(c.display, request.requestor, property, XA_ATOM, 32, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(offered), 4);
      reply.xselection.property = property;
    } else if (request.target == c.utf8 || request.target == c.text || request.target == XA_STRING) {
      // TEXT leaves the choice of encoding to the owner, so its answer is typed UTF8_STRING.
      const Atom type = request.target == XA_STRING ? XA_STRING : c.utf8;
      XChangeProperty(c.display, request.requestor, property, type, 8, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(text_->data()), static_cast<int>(text_->size()));
      reply.xselection.property = property;
      // Only a request for the text itself counts as taken; a TARGETS query merely asks which
      // formats are on offer.
      taken_generation_ = generation_;
      taken_wake_.notify_all();
    }
  }
  XSendEvent(c.display, request.requestor, False, NoEventMask, &reply);
  XFlush(c.display);
}

std::optional<std::string> X11Clipboard::ReadText() {
  std::lock_guard<std::mutex> guard(lock_);
  Connection& c = *connection_;
  const Window owner = XGetSelectionOwner(c.display, c.clipboard);
  if (owner == None) return std::nullopt;
  if (owner == c.window) return text_;
  // Removes anything left by an earlier transfer, so that only this answer can be read.
  XDeleteProperty(c.display, c.window, c.property);
  XConvertSelection(c.display, c.clipboard, c.utf8, c.property, c.window, CurrentTime);
  XFlush(c.display);
  const auto deadline = std::chrono::steady_clock::now() + kReadTimeout;
  std::optional<XSelectionEvent> answer;
  // lock_ stays held for the whole wait, up to 300 ms, which keeps the server thread from
  // consuming the answer.
  while (!answer && std::chrono::steady_clock::now() < deadline) {
    while (!answer && XPending(c.display) > 0) {
      XEvent event;
      XNextEvent(c.display, &event);
      if (event.type == SelectionNotify && event.xselection.selection == c.clipboard) {
        answer = event.xselection;
      } else {
        // The server thread is locked out meanwhile, so requests from other clients are answered
        // here.
        HandleEvent(&event);
      }
    }
    if (!answer) {
      // Short waits of 10 ms let the loop check the deadline again.
      pollfd ready{ConnectionNumber(c.display), POLLIN, 0};
      ::poll(&ready, 1, 10);
    }
  }
  // A property of None means that the owner could not convert its content to UTF-8 text.
  if (!answer || answer->property == None) return std::nullopt;
  Atom type = None;
  int format = 0;
  unsigned long count = 0, remaining = 0;
  unsigned char* data = nullptr;
  std::optional<std::string> text;
  // Only 8-bit data that arrived whole is accepted. Bytes remaining mean that the content exceeds
  // 64 KiB, and the INCR type announces a transfer in pieces; both give no text.
  if (XGetWindowProperty(c.display, c.window, c.property, 0, kMaxReadLongs, True, AnyPropertyType, &type, &format,
                         &count, &remaining, &data) == Success &&
      format == 8 && type != c.incr && remaining == 0 && data != nullptr) {
    text = std::string(reinterpret_cast<const char*>(data), count);
  }
  if (data != nullptr) XFree(data);
  // The read above deletes the property only when nothing remains, so an oversized answer has to
  // be removed here.
  XDeleteProperty(c.display, c.window, c.property);
  return text;
}

ClipboardResult X11Clipboard::SetText(const std::string& text) {
  if (text.size() > kMaxTextBytes) return ClipboardResult::kFailed;
  std::lock_guard<std::mutex> guard(lock_);
  Connection& c = *connection_;
  text_ = text;
  ++generation_;
  XSetSelectionOwner(c.display, c.clipboard, c.window, CurrentTime);
  // XSetSelectionOwner reports no outcome, so ownership is read back. The text is dropped if the
  // claim failed.
  if (XGetSelectionOwner(c.display, c.clipboard) != c.window) {
    text_.reset();
    return ClipboardResult::kFailed;
  }
  XFlush(c.display);
  return ClipboardResult::kDone;
}

bool X11Clipboard::WaitTaken(std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> guard(lock_);
  // Fixes the text to wait for: after a third SetText, a fetch of the second leaves
  // taken_generation_ at 2 and does not count. Losing the text also ends the wait, and the second
  // comparison then tells taken from lost. Before the first SetText both counters are 0 and the
  // result is true at once.
  const std::uint64_t wanted = generation_;
  return taken_wake_.wait_for(guard, limit, [&] { return taken_generation_ >= wanted || !text_; }) &&
         taken_generation_ >= wanted;
}

void X11Clipboard::Clear() {
  std::lock_guard<std::mutex> guard(lock_);
  Connection& c = *connection_;
  if (text_) std::fill(text_->begin(), text_->end(), '\0');
  text_.reset();
  // Released only while it is still ours; setting the owner to None otherwise would empty another
  // client's clipboard.
  if (XGetSelectionOwner(c.display, c.clipboard) == c.window) {
    XSetSelectionOwner(c.display, c.clipboard, None, CurrentTime);
  }
  XFlush(c.display);
}

std::unique_ptr<Clipboard> OpenClipboard() {
  // An unset DISPLAY and one that cannot be opened both lead to NoClipboard, so callers get an
  // object in either case.
  if (std::getenv("DISPLAY") != nullptr) {
    if (std::unique_ptr<X11Clipboard> x11 = X11Clipboard::Open()) return x11;
  }
  return std::make_unique<NoClipboard>();
}

}  // namespace Zephorama::platform
