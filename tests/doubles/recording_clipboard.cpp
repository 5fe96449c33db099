/*
 * Keeps the current text and the list of set texts under one mutex, so both change together and
 * readers get copies.
 */
#include "tests/doubles/recording_clipboard.h"

#include <utility>

namespace Zephorama::platform {

RecordingClipboard::RecordingClipboard(std::optional<std::string> initial) : content_(std::move(initial)) {}

std::optional<std::string> RecordingClipboard::ReadText() {
  std::lock_guard<std::mutex> guard(lock_);
  return content_;
}

ClipboardResult RecordingClipboard::SetText(const std::string& text) {
  std::lock_guard<std::mutex> guard(lock_);
  content_ = text;
  history_.push_back(text);
  return ClipboardResult::kDone;
}

bool RecordingClipboard::WaitTaken(std::chrono::milliseconds) { return true; }

// ReadText gives nullopt afterwards, but the history stays. The initial text is not in the history
// either, since only SetText appends to it.
void RecordingClipboard::Clear() {
  std::lock_guard<std::mutex> guard(lock_);
  content_.reset();
}

std::vector<std::string> RecordingClipboard::History() const {
  std::lock_guard<std::mutex> guard(lock_);
  return history_;
}

}  // namespace Zephorama::platform
