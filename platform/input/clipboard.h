#pragma once
// The desktop's clipboard as the text paste needs it: read the text it
// holds, hold a text of ours until someone has taken it, and give it up.
// Backends: the X11 CLIPBOARD selection on the configured display, or none
// (reads nothing, refuses every text) when no display can be opened.
#include <chrono>
#include <memory>
#include <optional>
#include <string>

namespace Zephorama::platform {

enum class ClipboardResult { kDone, kFailed };

class Clipboard {
 public:
  virtual ~Clipboard() = default;

  // The text the clipboard holds now; nothing when it holds none, holds no
  // text or does not answer in time.
  virtual std::optional<std::string> ReadText() = 0;
  // Makes `text` the clipboard's content (UTF-8) until the next SetText or
  // Clear, or until another program takes the clipboard.
  virtual ClipboardResult SetText(const std::string& text) = 0;
  // Waits until the text set last has been handed to a reader at least once;
  // false when `limit` passed first.
  virtual bool WaitTaken(std::chrono::milliseconds limit) = 0;
  // Empties the clipboard (no one owns it) and forgets the text we held.
  virtual void Clear() = 0;
  // "x11" or "none" (a test's own clipboard names itself).
  virtual std::string BackendName() const = 0;
};

// X11 when DISPLAY names a display that can be opened; else none.
std::unique_ptr<Clipboard> OpenClipboard();

}  // namespace Zephorama::platform
