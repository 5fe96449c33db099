/*
 * Records injected frames unless a queued result says otherwise; each call uses up at most one
 * queued result.
 */
#include "tests/doubles/recording_touch_sink.h"

namespace Zephorama::platform {

TouchInjectResult RecordingTouchSink::Inject(const std::vector<TouchRecord>& records) {
  std::lock_guard<std::mutex> guard(lock_);
  if (!queued_.empty()) {
    const TouchInjectResult result = queued_.front();
    queued_.pop_front();
    // A queued kInjected falls through and is recorded, so successes can be placed between
    // failures.
    if (result != TouchInjectResult::kInjected) return result;
  }
  frames_.push_back(records);
  return TouchInjectResult::kInjected;
}

std::vector<std::vector<TouchRecord>> RecordingTouchSink::Frames() const {
  std::lock_guard<std::mutex> guard(lock_);
  return frames_;
}

void RecordingTouchSink::QueueResult(TouchInjectResult result) {
  std::lock_guard<std::mutex> guard(lock_);
  queued_.push_back(result);
}

}  // namespace Zephorama::platform
