/*
 * Turns each post into a text line in a shared journal, so a test can compare the order of
 * characters and backspaces; window 0 is refused and leaves no line.
 */
#include "tests/doubles/recording_window_key_poster.h"

#include <cstdio>

namespace Zephorama::platform {

PostResult RecordingWindowKeyPoster::PostCharacter(std::uint64_t window, char32_t character) {
  if (window == 0) return PostResult::kNoWindow;
  char line[64];
  // Character 0x41 for window 7 gives "char 7 U+0041". Four digits are the minimum, so 0x1F600
  // prints all five.
  std::snprintf(line, sizeof line, "char %llu U+%04X", static_cast<unsigned long long>(window),
                static_cast<unsigned>(character));
  std::lock_guard<std::mutex> guard(lock_);
  journal_.emplace_back(line);
  return PostResult::kDone;
}

PostResult RecordingWindowKeyPoster::PostBackspace(std::uint64_t window) {
  if (window == 0) return PostResult::kNoWindow;
  std::lock_guard<std::mutex> guard(lock_);
  journal_.push_back("backspace " + std::to_string(window));
  return PostResult::kDone;
}

std::vector<std::string> RecordingWindowKeyPoster::Journal() const {
  std::lock_guard<std::mutex> guard(lock_);
  return journal_;
}

}  // namespace Zephorama::platform
