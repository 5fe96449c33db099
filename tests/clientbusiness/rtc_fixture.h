/*
 * Gives tests a ClientBusinessHandler that drives a real engine library and keeps what it sends to
 * the indexer. RtcSession resets the engine's control, fills the settings, lets the test adjust
 * them and only then initializes the handler; its destructor stops it. A test usually seats a
 * player, calls the handler and reads the outcome from the owner's frames or the control's calls.
 */
#pragma once
// A session handler on the real RTC engine wrapper with the loop-back engine
// loaded through dlopen, and the engine's test control.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ClientBusinessHandler/RtcEngineWrapper.h"
#include "clientbusiness/session_fixture.h"
#include "tests/rtc_loopback/RtcLoopbackControl.h"
#include "platform/shared_library.h"

namespace zeb_session_test {

class TokenOwner : public RecordingOwner {
 public:
  std::string GetPlayToken() override { return token; }
  std::string RefreshPlayToken(bool rearm) override {
    Add(std::string("RefreshPlayToken ") + (rearm ? "1" : "0"));
    token = "renewed";
    return token;
  }
  bool SendToIndexer(const std::string& frame) override {
    // The lock, with the copy returned by IndexerFrames, lets a test read the frames while another
    // thread sends.
    std::lock_guard<std::mutex> guard(frames_lock);
    indexer_frames.push_back(frame);
    return true;
  }
  std::vector<std::string> IndexerFrames() {
    std::lock_guard<std::mutex> guard(frames_lock);
    return indexer_frames;
  }
  std::string token = "good-token";
  std::mutex frames_lock;
  std::vector<std::string> indexer_frames;
};

// The loop-back library's control, from a second load of the same file.
inline jq::ILoopbackControl* LoopbackControl() {
  // Static, so the library stays loaded and the returned pointer stays valid. Loading the same
  // file again yields the same image, which is why this control sees the engine the wrapper made.
  static auto library = Zephorama::platform::SharedLibrary::Load(ZEB_RTC_LOOPBACK_PATH);
  if (!library) return nullptr;
  auto get = reinterpret_cast<jq::ILoopbackControl* (*)()>(library->Symbol(kRtcLoopbackControlExport));
  return get != nullptr ? get() : nullptr;
}

struct RtcSession {
  // `adjust` changes the settings before the handler takes them.
  explicit RtcSession(const zg::Clock& clock = zg::SystemClock::instance(),
                      const std::function<void(zg::ClientBusinessSettings&)>& adjust = {}) {
    control = LoopbackControl();
    control->Reset();
    zg::ClientBusinessSettings settings;
    settings.client_net.proj_flag = 0x5a45;
    settings.client_net.buf_cache_size = 8;
    settings.client_net.alive_check_time_limit = 30000;
    settings.container_id = 77;
    if (adjust) adjust(settings);
    auto wrapper = std::make_unique<zg::RtcEngineWrapper>(ZEB_RTC_LOOPBACK_PATH);
    // Taken before the move; the handler owns the wrapper, so this pointer is good only as long as
    // the handler.
    engine = wrapper.get();
    handler = std::make_unique<zg::ClientBusinessHandler>(owner, std::move(wrapper), clock);
    handler->InitializeClientBusinessHandler(settings);
  }
  ~RtcSession() { handler->Stop(); }

  std::shared_ptr<zg::ClientContext> SeatPlayer(std::int64_t account) {
    auto& manager = handler->Contexts();
    manager.Start(true, 1, 4);
    auto context = manager.NewClientContext();
    // The cid has to be in place before the context is settled below.
    context->EditOnline([account](NUX::PROTOCOLS::ClientOnline& online) { online.set_cid(account); });
    NUX::PROTOCOLS::ClientOnline_R reply;
    manager.SettleOnlineCC(context, reply);
    return context;
  }

  // Declared before the handler, which refers to it, and so destroyed after it.
  TokenOwner owner;
  jq::ILoopbackControl* control = nullptr;
  zg::RtcEngineWrapper* engine = nullptr;
  std::unique_ptr<zg::ClientBusinessHandler> handler;
};

}  // namespace zeb_session_test
