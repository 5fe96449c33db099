#pragma once
// The test door of the loop-back RTC engine: what the engine recorded, and
// events raised on request. The events are delivered on the engine's own
// event thread, in the order they were asked for.
#include <cstdint>
#include <string>
#include <vector>

#include "libs/rtc_engine/RtcEngine.h"

namespace jq {

// What the last Initialize received, as owned copies.
struct LoopbackInitRecord {
  std::int64_t cid = 0;
  std::vector<std::int32_t> codec_order;
  std::int32_t audio_channels = 0;
  std::int32_t audio_sample_rate = 0;
  std::vector<std::string> ice_servers;  // "address user credential"
  std::int32_t net_mode = 0;
  std::int32_t local_port = 0;
  std::int32_t nat_port = 0;
  std::string nat_address;
  std::int32_t log_size = 0;
  std::int32_t min_bitrate_kbps = 0;
  std::int32_t max_bitrate_kbps = 0;
  std::int32_t start_bitrate_kbps = 0;
  std::string rtc_config;
};

struct LoopbackFrame {
  std::int32_t codec = 0;
  std::int32_t frame_type = 0;
  std::string bytes;
  std::int64_t timestamp = 0;
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::int32_t channels = 0;
  std::int32_t sample_groups = 0;
  std::int32_t sample_rate = 0;
};

enum class LoopbackMessageMode : std::int32_t {
  kDeliver = 0,  // sent messages are kept for the test to read
  kEcho = 1,     // and also come back as received messages
};

class ILoopbackControl {
 public:
  // Forgets the recorded calls and frames and restores every default.
  virtual void Reset() = 0;
  // One entry per engine call, its name first ("Initialize", "SetSdp 1", ...).
  virtual std::vector<std::string> Calls() = 0;
  virtual LoopbackInitRecord LastInit() = 0;
  virtual BitrateConfig LastBitrate() = 0;
  virtual std::string LastRemoteSdp() = 0;
  virtual std::vector<LoopbackFrame> SentVideo() = 0;
  virtual std::vector<LoopbackFrame> SentAudio() = 0;
  virtual std::vector<std::string> SentMessages() = 0;

  // Behaviour of the next calls.
  virtual void SetInitializeResult(std::int32_t result) = 0;
  virtual void SetCreateSdpFails(bool fails) = 0;
  virtual void SetMessageMode(LoopbackMessageMode mode) = 0;

  // Events on the engine's thread.
  virtual void RaiseConnectionState(std::int32_t state) = 0;
  virtual void RaiseDataChannelState(std::int32_t state) = 0;
  virtual void RaiseSetBitrate(std::int32_t kbps) = 0;
  virtual void RaiseSelectEncoder(std::int32_t codec) = 0;
  virtual void RaiseDecoderType(std::int32_t codec) = 0;
  virtual void RaiseRequireIdr() = 0;
  virtual void RaiseRtcState(const std::string& json) = 0;
  virtual void RaiseError(std::int32_t code, const std::string& text) = 0;
  virtual void RaiseDataChannelMessage(const std::string& bytes, bool binary) = 0;
  virtual void RaiseMediaFrame(const LoopbackFrame& frame) = 0;
  virtual void RaiseEvent8() = 0;
  virtual void RaiseLog(std::int32_t level, const std::string& text) = 0;
  // True once every event asked for so far has been delivered (bounded wait).
  virtual bool WaitIdle(std::int32_t timeout_ms) = 0;

 protected:
  ~ILoopbackControl() = default;
};

}  // namespace jq

extern "C" {
// The control of the loop-back engine; only the loop-back library has it.
JQ_RTC_EXPORT jq::ILoopbackControl* getJQRtcLoopbackControl();
}

inline constexpr const char* kRtcLoopbackControlExport = "getJQRtcLoopbackControl";
