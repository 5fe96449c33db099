#pragma once
// One WebRTC peer connection on GStreamer's webrtcbin: encoded video is
// parsed and packetised without re-encoding, raw audio is encoded to Opus,
// one data channel carries the player's binary messages. The session makes
// the offer (with its ICE candidates, no trickle), takes the answer and
// reports what happens through its callbacks, on GStreamer's threads.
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
#include "libs/rtc_engine/SendDelay.h"

typedef struct _GObject GObject;
typedef struct _GstElement GstElement;
typedef struct _GstPad GstPad;
typedef struct _GstWebRTCDataChannel GstWebRTCDataChannel;

namespace jq {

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
  SessionResult PushVideo(const MediaFrame& frame);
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

  GstWebrtcSession(WebrtcSessionSettings settings, WebrtcSessionCallbacks callbacks);
  SessionResult Build();
  SessionResult BuildVideo();
  SessionResult BuildVideoBranch(const VideoCodec& codec, GstElement* funnel);
  void SelectVideo(std::int32_t codec);
  SessionResult BuildAudio();
  void Watch();
  void WatchChannel();
  void ReportChannelClosed();
  void OnChannelTransportError(const std::string& detail);
  void Log(std::int32_t level, const std::string& text) const;
  void TurnOffUpnp(GObject* ice) const;

  const WebrtcSessionSettings settings_;
  const WebrtcSessionCallbacks callbacks_;
  std::unique_ptr<Parts> parts_;  // its members say how each is shared
  GstStatsJson stats_;            // the statistics caller's alone (one engine thread)
  SendDelay send_delay_;          // locks itself
  std::string offer_;             // the signalling caller's alone (CreateOffer)
};

}  // namespace jq
