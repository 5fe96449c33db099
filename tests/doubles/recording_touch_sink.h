#pragma once
// A touch sink for tests: keeps every injected frame, in order, for the test
// to read; a test may make the next injections fail.
#include <deque>
#include <mutex>

#include "platform/input/touch_sink.h"

namespace Zephorama::platform {

class RecordingTouchSink : public TouchSink {
 public:
  TouchInjectResult Inject(const std::vector<TouchRecord>& records) override;
  std::string BackendName() const override { return "recording"; }

  std::vector<std::vector<TouchRecord>> Frames() const;
  // The next injections give these results (and are not recorded).
  void QueueResult(TouchInjectResult result);

 private:
  mutable std::mutex lock_;
  std::vector<std::vector<TouchRecord>> frames_;  // guarded by lock_
  std::deque<TouchInjectResult> queued_;          // guarded by lock_
};

}  // namespace Zephorama::platform
