#pragma once
// An encode manager without encoders that keeps every grab record a grabber
// hands over and counts the grabber's channel-support questions.
#include <atomic>
#include <cstddef>
#include <mutex>
#include <vector>

#include "support/encode_manager_stub.h"

namespace zeb_test {

class GrabRecordingManager : public EncodeManagerStub {
 public:
  int IsChannelSupported() override {
    ++supported_asks;
    return 0;
  }
  int NeedRebuild(const GrabInfo* grab) override {
    std::lock_guard<std::mutex> guard(lock_);
    grabs_.push_back(*grab);
    return 1;
  }

  std::vector<GrabInfo> Grabs() {
    std::lock_guard<std::mutex> guard(lock_);
    return grabs_;
  }
  std::size_t Count() { return Grabs().size(); }
  // The last record; an empty one before the first.
  GrabInfo Last() {
    std::lock_guard<std::mutex> guard(lock_);
    return grabs_.empty() ? GrabInfo{} : grabs_.back();
  }

  std::atomic<int> supported_asks{0};

 private:
  std::mutex lock_;
  std::vector<GrabInfo> grabs_;
};

}  // namespace zeb_test
