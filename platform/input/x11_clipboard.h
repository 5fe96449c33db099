#pragma once
// The CLIPBOARD selection of an X display. The clipboard's owner serves its
// content to whoever asks, so this object keeps a connection and a hidden
// window of its own and a thread that answers the requests for as long as it
// holds a text.
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/input/clipboard.h"

namespace Zephorama::platform {

class X11Clipboard : public Clipboard {
 public:
  // Texts above this size are refused: they need the incremental transfer.
  static constexpr std::size_t kMaxTextBytes = 64 * 1024;

  // Nothing when the display cannot be opened (empty name: DISPLAY).
  static std::unique_ptr<X11Clipboard> Open(const std::string& display_name = {});
  ~X11Clipboard() override;

  std::optional<std::string> ReadText() override;
  ClipboardResult SetText(const std::string& text) override;
  bool WaitTaken(std::chrono::milliseconds limit) override;
  void Clear() override;
  std::string BackendName() const override { return "x11"; }

 private:
  struct Connection;
  explicit X11Clipboard(std::unique_ptr<Connection> connection);

  void Serve();
  void HandlePendingEvents();  // under lock_
  void HandleEvent(void* event);  // an XEvent*, under lock_

  std::unique_ptr<Connection> connection_;  // set at construction; its requests go under lock_
  std::mutex lock_;
  std::condition_variable taken_wake_;  // waited on with lock_
  std::optional<std::string> text_;     // guarded by lock_; what we serve while we own the clipboard
  std::uint64_t generation_ = 0;        // guarded by lock_; counts SetText calls
  std::uint64_t taken_generation_ = 0;  // guarded by lock_
  bool stop_ = false;                   // guarded by lock_
  int wake_pipe_[2] = {-1, -1};         // made at construction, then only read (no lock)
  std::thread server_;
};

}  // namespace Zephorama::platform
