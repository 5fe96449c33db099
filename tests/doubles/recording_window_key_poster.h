#pragma once
// A key poster that records what it was asked to post, in order, as lines
// "char <window> U+XXXX" and "backspace <window>".
#include <mutex>
#include <vector>

#include "platform/input/window_key_poster.h"

namespace Zephorama::platform {

class RecordingWindowKeyPoster : public WindowKeyPoster {
 public:
  PostResult PostCharacter(std::uint64_t window, char32_t character) override;
  PostResult PostBackspace(std::uint64_t window) override;
  std::string BackendName() const override { return "recording"; }

  std::vector<std::string> Journal() const;

 private:
  mutable std::mutex lock_;
  std::vector<std::string> journal_;  // guarded by lock_
};

}  // namespace Zephorama::platform
