#pragma once
// Entry points of the RTC engine library. The agent loads the library at run
// time, creates one engine with createJQRtcEngine and talks to it through
// IRtcEngine; the engine reports back through the event handler and the
// logger handed over in the initialisation record, on threads of its own.
// Every pointer handed to the engine is valid only during the call, except
// the handler, the logger and the texts of the initialisation record, which
// the caller keeps alive until the engine is released.
#include <cstddef>
#include <cstdint>

namespace jq {

enum SdpType : std::int32_t { kSdpOffer = 0, kSdpAnswer = 1 };
enum CodecType : std::int32_t { kCodecH264 = 1, kCodecH265 = 2 };
enum FrameType : std::int32_t { kFrameKey = 3, kFrameDelta = 4 };
enum NetMode : std::uint8_t { kNetModeDirect = 0, kNetModeNat = 1 };
enum ConnectionState : std::int32_t {
  kConnectionConnected = 2,
  kConnectionDisconnected = 3,
  kConnectionFailed = 4,
  kConnectionClosed = 5,
};
enum DataChannelState : std::int32_t { kDataChannelOpen = 1, kDataChannelClosing = 2, kDataChannelClosed = 3 };
// Codes of the engine's error events.
enum ErrorCode : std::int32_t {
  kErrorPipeline = 1,  // the media pipeline failed
  kErrorAnswer = 2,    // the peer's answer was refused; the text says why
};
// Levels of the engine's own log lines.
enum LogLevel : std::int32_t { kLogInfo = 1, kLogWarning = 2, kLogError = 3 };

// One video frame or audio packet. Audio uses the channel fields, video the
// picture fields.
struct MediaFrame {
  std::int32_t codec = kCodecH264;
  std::int32_t frame_type = kFrameDelta;
  std::uint32_t size = 0;
  const std::uint8_t* data = nullptr;
  std::int64_t timestamp = 0;
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::int32_t channels = 0;
  std::int32_t sample_groups = 0;
  std::int32_t sample_rate = 0;
};

struct DataChannelMessage {
  std::uint32_t size = 0;
  const std::uint8_t* data = nullptr;
  bool binary = true;
  std::int64_t timestamp_ms = 0;
};

struct BitrateConfig {
  std::int32_t min_kbps = 0;
  std::int32_t max_kbps = 0;
  std::int32_t start_kbps = 0;
};

struct IceServer {
  const char* address = nullptr;
  const char* user_name = nullptr;
  const char* credential = nullptr;
};

class IRtcEngineEventHandler;
class ILogger;

struct RtcInitConfig {
  IRtcEngineEventHandler* event_handler = nullptr;
  std::int64_t cid = 123;
  const std::int32_t* codec_order = nullptr;  // CodecType values, preferred first
  std::size_t codec_count = 0;
  std::int32_t audio_channels = 2;
  std::int32_t audio_sample_rate = 48000;
  const IceServer* ice_servers = nullptr;
  std::size_t ice_server_count = 0;
  std::uint8_t net_mode = kNetModeDirect;
  std::int32_t local_port = -1;
  std::int32_t nat_port = -1;
  const char* nat_address = nullptr;
  ILogger* logger = nullptr;
  const char* log_text = nullptr;
  std::int32_t log_size = 2048;
  std::int32_t log_flag = 1;
  std::int32_t min_bitrate_kbps = 1000;
  std::int32_t max_bitrate_kbps = 6000;
  std::int32_t start_bitrate_kbps = 2000;
  std::int32_t trial_value = 1000;
  const char* rtc_config = nullptr;
};

// The engine's events; every default does nothing.
class IRtcEngineEventHandler {
 public:
  virtual ~IRtcEngineEventHandler() = default;
  virtual void OnConnectionStateChange(std::int32_t /*state*/) {}
  virtual void OnSelectEncoder(std::int32_t /*codec*/) {}
  virtual void OnDecoderType(std::int32_t /*codec*/) {}
  virtual void OnSetBitrate(std::int32_t /*kbps*/) {}
  virtual void OnRequireIdr() {}
  virtual void OnMediaFrame(const MediaFrame* /*frame*/) {}
  virtual void OnEvent7() {}
  virtual void OnEvent8() {}
  virtual void OnDataChannelStateChange(std::int32_t /*state*/) {}
  virtual void OnDataChannelMessage(const DataChannelMessage* /*message*/) {}
  virtual void OnRtcState(const char* /*json*/) {}
  virtual void OnError(std::int32_t /*code*/, const char* /*text*/) {}
};

class ILogger {
 public:
  virtual ~ILogger() = default;
  virtual void log(std::int32_t level, const char* text) = 0;
};

// Results: Initialize answers 0 on success; every other call non-zero on
// success and 0 on failure.
class IRtcEngine {
 public:
  virtual std::int32_t Initialize(const RtcInitConfig* config) = 0;
  virtual void Release() = 0;
  // Sets *sdp to the local description; the text stays valid until the next
  // call on the engine.
  virtual std::int32_t CreateSdp(std::int32_t type, const char** sdp) = 0;
  virtual std::int32_t SetSdp(std::int32_t type, const char* sdp) = 0;
  virtual std::int32_t StartA() = 0;
  virtual std::int32_t StopA() = 0;
  virtual std::int32_t SendVideo(const MediaFrame* frame) = 0;
  virtual std::int32_t StartB() = 0;
  virtual std::int32_t StopB() = 0;
  virtual std::int32_t SendAudio(const MediaFrame* frame) = 0;
  virtual std::int32_t SendMessage(const DataChannelMessage* message) = 0;
  virtual std::int32_t SetBitrate(const BitrateConfig* bitrate) = 0;

 protected:
  ~IRtcEngine() = default;  // destroyed only through destroyJQRtcEngine
};

}  // namespace jq

#define JQ_RTC_EXPORT __attribute__((visibility("default")))

extern "C" {
JQ_RTC_EXPORT jq::IRtcEngine* createJQRtcEngine();
JQ_RTC_EXPORT void destroyJQRtcEngine(jq::IRtcEngine* engine);
JQ_RTC_EXPORT const char* getJQRtcEngineVersion();
}

// Names of the three exports, for the loader.
inline constexpr const char* kRtcCreateExport = "createJQRtcEngine";
inline constexpr const char* kRtcDestroyExport = "destroyJQRtcEngine";
inline constexpr const char* kRtcVersionExport = "getJQRtcEngineVersion";
// The engine library's file name beside the agent's executable.
inline constexpr const char* kRtcEngineLibraryName = "jqrtc.so";
