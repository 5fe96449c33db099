#pragma once
// A recording window grabber: every call but the size read goes to a
// journal that outlives the grabber, and the test chooses what
// InitGrabObject answers and which size it reports as grabbed.
#include <atomic>
#include <memory>
#include <string>

#include "GameProxy/FBCObjectEx/IWindowCaptureGrabber.h"
#include "support/journal.h"

namespace gameproxy_test {

namespace zg = Zephorama::GAMESERVER;

struct GrabberScript {
  zeb_test::Journal journal;
  std::atomic<bool> initialises{true};
  std::atomic<int> grabbed_width{0};
  std::atomic<int> grabbed_height{0};
  std::atomic<int> made{0};
};

class RecordingWindowGrabber : public zg::IWindowCaptureGrabber {
 public:
  explicit RecordingWindowGrabber(std::shared_ptr<GrabberScript> script) : script_(std::move(script)) {
    ++script_->made;
  }
  void SetGlobalStatus(zg::IFBCGlobalStatus*) override { Add("SetGlobalStatus"); }
  void SetEncodeManager(zg::IFBCEncodeManager*) override { Add("SetEncodeManager"); }
  bool InitGrabObject() override {
    Add("InitGrabObject");
    return script_->initialises;
  }
  bool Start() override {
    Add("Start");
    return true;
  }
  void Stop() override { Add("Stop"); }
  void Release() override {
    Add("Release");
    delete this;
  }
  void SetCaptureItem(Zephorama::platform::WindowId window) override {
    Add("SetCaptureItem " + std::to_string(window));
  }
  void SetCaptureScreen() override { Add("SetCaptureScreen"); }
  void Restart() override { Add("Restart"); }
  zg::GrabSize GetGrabSize() override { return {script_->grabbed_width, script_->grabbed_height}; }

  // A factory for the capture manager's options.
  static std::function<zg::IWindowCaptureGrabber*()> Factory(std::shared_ptr<GrabberScript> script) {
    return [script] { return new RecordingWindowGrabber(script); };
  }

 private:
  void Add(const std::string& entry) { script_->journal.Add(entry); }
  std::shared_ptr<GrabberScript> script_;
};

}  // namespace gameproxy_test
