#pragma once
// One WebRTC peer connection on GStreamer's webrtcbin: encoded video is
// parsed and packetised without re-encoding (H.264 without the agent's
// encoder trailer), raw audio is stamped by its samples and encoded to Opus,
// one data channel carries the player's binary messages (whole ones of at
// most WholeMessageCheck::kMaxMessageBytes in, a bounded amount held to
// send out). The session makes the offer (with its ICE candidates, no
// trickle), takes the answer and reports what happens through its
// callbacks, on GStreamer's threads.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "libs/rtc_engine/GstStatsJson.h"
#include "libs/rtc_engine/PacketFeedback.h"
#include "libs/rtc_engine/RtcEngine.h"
#include "libs/rtc_engine/SampleClock.h"
#include "libs/rtc_engine/SendDelay.h"
#include "libs/rtc_engine/WholeMessageCheck.h"

typedef struct _GObject GObject;
typedef struct _GstElement GstElement;
typedef struct _GstMessage GstMessage;
typedef struct _GstPad GstPad;
typedef struct _GstWebRTCDataChannel GstWebRTCDataChannel;

namespace jq {

// What the offer names of each codec's stream until the stream's own
// parameter sets are known: what the agent's encoder gives for its usual
// stream (1280x720 at 60 pictures a second, as their sequence parameter
// sets say). H.264: Constrained Baseline (no CABAC, no B pictures, no 8x8
// transform), level 3.2; H.265: Main, main tier, level 4.
inline constexpr const char* kEncoderH264Format = "profile-level-id=42c020;level-asymmetry-allowed=1";
inline constexpr const char* kEncoderH265Format = "profile-id=1;tier-flag=0;level-id=120";

struct WebrtcSessionSettings {
  std::vector<std::int32_t> codec_order;
  std::string stun_server;  // "stun://host:port", or empty
  std::string turn_server;  // "turn://user:credential@host:port", or empty
  std::int32_t local_port = -1;  // fixed local UDP port, or none when <= 0
  std::string nat_address;       // public address of a one-to-one NAT, or empty
  std::int32_t nat_port = -1;
  // Local addresses ICE gathers on; every interface's when empty.
  std::vector<std::string> local_addresses;
  // The longest wait for each signalling step: the offer, a description
  // being set, ICE gathering.
  std::chrono::milliseconds signaling_limit{5000};
  // Whether the video asks the peer to show each picture as soon as it is
  // decoded (the playout-delay header extension with no delay).
  bool playout_delay = true;
  // The format parameters naming each codec's profile and level in the offer.
  std::string h264_format = kEncoderH264Format;
  std::string h265_format = kEncoderH265Format;
};

struct WebrtcSessionCallbacks {
  std::function<void(std::int32_t state)> connection_state;
  std::function<void(std::int32_t state)> data_channel_state;
  std::function<void(std::string bytes, bool binary)> message;
  std::function<void()> require_idr;
  std::function<void(std::int32_t level, std::string text)> log;
  std::function<void(std::int32_t code, std::string text)> error;
  // The peer's transport-wide feedback, on the RTP session's thread.
  std::function<void(std::vector<PacketFeedback> packets)> transport_feedback;
};

struct SessionStatistics {
  std::string json;
  VideoFigures video;
};

enum class SessionResult { kOk, kFailed };

class GstWebrtcSession {
 public:
  // Nothing when GStreamer or one of its elements is missing.
  static std::unique_ptr<GstWebrtcSession> Create(const WebrtcSessionSettings& settings,
                                                  WebrtcSessionCallbacks callbacks);
  ~GstWebrtcSession();
  GstWebrtcSession(const GstWebrtcSession&) = delete;
  GstWebrtcSession& operator=(const GstWebrtcSession&) = delete;

  // The local offer once every ICE candidate is gathered (bounded wait).
  std::optional<std::string> CreateOffer();
  // Sets the peer's answer; the codec the peer chose for the video.
  std::optional<std::int32_t> SetAnswer(const std::string& sdp);

  // Media and messages flow only while the peer connection is up; before
  // that they are dropped (a frame queued for later would arrive stale).
  // A video frame goes with `filler_bytes` more of filler data, when asked.
  SessionResult PushVideo(const MediaFrame& frame, std::uint32_t filler_bytes = 0);
  SessionResult PushAudio(const MediaFrame& frame);
  SessionResult SendMessage(const DataChannelMessage& message);
  // The statistics document with the engine's estimate, and the video's
  // figures; nothing while no peer is connected.
  std::optional<SessionStatistics> Statistics(std::int64_t now_ms, std::int64_t bwe_bps);

  bool Connected() const;

 private:
  struct Parts;
  struct VideoCodec {
    std::int32_t codec;
    const char* name;
    const char* stream_caps;
    const char* parser;
    const char* payloader;
    int payload;
    const char* rtp_caps;  // what the offer names
  };
  static constexpr VideoCodec kVideoCodecs[2] = {
      {kCodecH264, "H.264", "video/x-h264,stream-format=byte-stream,alignment=au", "h264parse", "rtph264pay", 96,
       "application/x-rtp,media=video,encoding-name=H264,payload=96,clock-rate=90000,"
       "packetization-mode=(string)1,rtcp-fb-nack-pli=(boolean)true"},
      {kCodecH265, "H.265", "video/x-h265,stream-format=byte-stream,alignment=au", "h265parse", "rtph265pay", 98,
       "application/x-rtp,media=video,encoding-name=H265,payload=98,clock-rate=90000,"
       "rtcp-fb-nack-pli=(boolean)true"},
  };
  static const VideoCodec& VideoCodecOf(std::int32_t codec);
  static constexpr std::int32_t kSoundRate = 48000;

  GstWebrtcSession(WebrtcSessionSettings settings, WebrtcSessionCallbacks callbacks);
  SessionResult Build();
  SessionResult BuildVideo();
  SessionResult BuildVideoBranch(const VideoCodec& codec, GstElement* funnel);
  void SelectVideo(std::int32_t codec);
  SessionResult BuildAudio();
  static void KeepFirstPacketOnTheGrid(GstElement& encoder);
  void Watch();
  void OnBusMessage(GstMessage& message);
  void WatchChannel();
  void ReportChannelClosed();
  void OnReceived(const char* data, std::size_t size, bool binary);
  void LogRefused(const WholeMessageCheck::Refused& refused);
  SessionResult RefuseUnsent(const std::string& why);
  void OnSendOverrun(std::size_t asked);
  void NotePeerMaxMessage();
  void WatchSctpElements();
  void CountWhatTheChannelHolds();
  void OnChannelTransportError(const std::string& detail);
  void Log(std::int32_t level, const std::string& text) const;
  std::int64_t RunningTimeNs() const;
  // Logs why the peer's answer cannot be taken and raises it as an error.
  void RefuseAnswer(const std::string& why) const;
  void TurnOffUpnp(GObject* ice) const;

  const WebrtcSessionSettings settings_;
  const WebrtcSessionCallbacks callbacks_;
  std::unique_ptr<Parts> parts_;  // its members say how each is shared
  GstStatsJson stats_;            // the statistics caller's alone (one engine thread)
  SendDelay send_delay_;          // locks itself
  SampleClock sound_clock_{kSoundRate};  // the audio hand-over's alone (one caller at a time)
  std::string offer_;             // the signalling caller's alone (CreateOffer)
};

}  // namespace jq
