#pragma once
// Turns the RTC engine's events into calls of the bound handlers, on the
// engine's thread. The handlers are copied out under a lock before each
// call, so a replacement never races with a running event.
#include <mutex>

#include "ClientBusinessHandler/RtcEventHandlers.h"
#include "libs/rtc_engine/RtcEngine.h"

namespace Zephorama::GAMESERVER {

class RtcEventCallBack : public jq::IRtcEngineEventHandler {
 public:
  void SetHandlers(const RtcEventHandlers& handlers);

  void OnConnectionStateChange(std::int32_t state) override;
  void OnSelectEncoder(std::int32_t codec) override;
  void OnDecoderType(std::int32_t codec) override;
  void OnSetBitrate(std::int32_t kbps) override;
  void OnRequireIdr() override;
  void OnMediaFrame(const jq::MediaFrame* frame) override;
  void OnEvent7() override {}
  void OnEvent8() override;
  void OnDataChannelStateChange(std::int32_t state) override;
  void OnDataChannelMessage(const jq::DataChannelMessage* message) override;
  void OnRtcState(const char* json) override;
  void OnError(std::int32_t code, const char* text) override;

  // The engine's codec number as the agent's: 2 stays H.265, all else H.264.
  static std::int32_t MapCodec(std::int32_t engine_codec);

 private:
  RtcEventHandlers Handlers();

  std::mutex lock_;
  RtcEventHandlers handlers_;  // guarded by lock_; each event calls a copy
};

}  // namespace Zephorama::GAMESERVER
