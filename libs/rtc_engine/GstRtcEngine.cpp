// The WebRTC engine on GStreamer's webrtcbin: one peer connection per
// Initialize, offers with every ICE candidate, H.264 or HEVC access units
// (the codec the peer chose) sent as they come, audio encoded to Opus, one
// data channel for the player's messages, statistics once a second, and the
// encoder's rate from a bandwidth estimate on the peer's feedback (with
// frames padded by filler data while it probes the link, and a line in the
// log for each change of the estimate). Every event reaches the agent's
// handler on the engine's own event thread.
#include <gst/gst.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "libs/rtc_engine/FeedbackTrace.h"
#include "libs/rtc_engine/GstWebrtcSession.h"
#include "libs/rtc_engine/RateAdaptation.h"
#include "libs/rtc_engine/RtcEngine.h"
#include "libs/rtc_engine/RtcEventQueue.h"
#include "libs/rtc_engine/VideoAccessUnit.h"
#include "platform/agent_thread.h"
#include "platform/descriptor_headroom.h"

namespace jq {
namespace {

constexpr std::int32_t kInitializeRefused = -1;
constexpr std::int32_t kSessionFailed = -2;
constexpr auto kStatsPeriod = std::chrono::seconds(1);
// The descriptors a peer connection must be able to get before it is built:
// one takes about ten (main-context wake-ups, the bus, the ICE sockets of
// each local address), and GLib ends the process where a main context
// finds none for its wake-up. The rest is the margin for more addresses
// and for the agent's other work meanwhile.
constexpr int kSessionDescriptors = 64;

std::int64_t MonotonicMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

std::string Text(const char* text) { return text != nullptr ? text : ""; }

// "stun:host:port" and "stun://host:port" both become the element's
// "stun://host:port"; "turn:" addresses carry the user and credential.
void ApplyIceServer(const IceServer& server, WebrtcSessionSettings& settings) {
  std::string address = Text(server.address);
  if (address.empty()) return;
  const bool turn = address.rfind("turn", 0) == 0;
  const std::size_t colon = address.find(':');
  std::string rest = colon == std::string::npos ? address : address.substr(colon + 1);
  if (rest.rfind("//", 0) == 0) rest = rest.substr(2);
  if (turn) {
    settings.turn_server = "turn://" + Text(server.user_name) + ":" + Text(server.credential) + "@" + rest;
  } else {
    settings.stun_server = "stun://" + rest;
  }
}

// The RTC configuration text is a list of "name/value/" pairs; the engine
// reads "Zeb-IceLocalAddresses/<address>,<address>/" (the only local
// addresses ICE gathers on), "Zeb-SignalingLimitMs/<ms>/" (its waits for
// the offer, the local and remote descriptions and ICE gathering),
// "Zeb-PlayoutDelay/off/" (the video lets the peer choose its own playout
// delay), and two pairs that only tests set: "Zeb-RateAdaptation/off/" (the
// estimate is kept and reported, but the encoder is never told it: the
// stream as it was before the engine adapted, for comparison) and
// "Zeb-FeedbackRecord/<path>/" (the peer's feedback is written to that
// file, see FeedbackTrace.h; "%2F" stands for each "/" of the path). It
// leaves every other pair alone.
std::vector<std::pair<std::string, std::string>> PairsOf(const std::string& rtc_config) {
  std::vector<std::string> parts;
  for (std::size_t at = 0; at < rtc_config.size();) {
    const std::size_t end = rtc_config.find('/', at);
    parts.push_back(rtc_config.substr(at, end == std::string::npos ? std::string::npos : end - at));
    if (end == std::string::npos) break;
    at = end + 1;
  }
  std::vector<std::pair<std::string, std::string>> pairs;
  for (std::size_t i = 0; i + 1 < parts.size(); i += 2) pairs.emplace_back(parts[i], parts[i + 1]);
  return pairs;
}

void ApplyRtcConfig(const std::string& rtc_config, WebrtcSessionSettings& settings) {
  for (const auto& [name, value] : PairsOf(rtc_config)) {
    if (name == "Zeb-IceLocalAddresses") {
      std::size_t at = 0;
      while (at <= value.size()) {
        const std::size_t comma = std::min(value.find(',', at), value.size());
        if (comma > at) settings.local_addresses.push_back(value.substr(at, comma - at));
        at = comma + 1;
      }
    } else if (name == "Zeb-SignalingLimitMs") {
      char* end = nullptr;
      const long long ms = std::strtoll(value.c_str(), &end, 10);
      if (end != value.c_str() && *end == '\0' && ms > 0) settings.signaling_limit = std::chrono::milliseconds(ms);
    } else if (name == "Zeb-PlayoutDelay") {
      settings.playout_delay = value != "off";
    }
  }
}

// "%2F" and the like of a value, as in a URL.
std::string PercentDecoded(const std::string& value) {
  std::string decoded;
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (value[i] == '%' && i + 2 < value.size() && std::isxdigit(static_cast<unsigned char>(value[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(value[i + 2]))) {
      decoded.push_back(static_cast<char>(std::stoi(value.substr(i + 1, 2), nullptr, 16)));
      i += 2;
    } else {
      decoded.push_back(value[i]);
    }
  }
  return decoded;
}

struct AdaptationSettings {
  bool tell_encoder = true;
  std::string record_path;  // empty: no recording
};

AdaptationSettings AdaptationSettingsOf(const RtcInitConfig& config) {
  AdaptationSettings settings;
  for (const auto& [name, value] : PairsOf(Text(config.rtc_config))) {
    if (name == "Zeb-RateAdaptation") {
      settings.tell_encoder = value != "off";
    } else if (name == "Zeb-FeedbackRecord") {
      settings.record_path = PercentDecoded(value);
    }
  }
  return settings;
}

WebrtcSessionSettings SettingsOf(const RtcInitConfig& config) {
  WebrtcSessionSettings settings;
  if (config.codec_order != nullptr) settings.codec_order.assign(config.codec_order, config.codec_order + config.codec_count);
  for (std::size_t i = 0; config.ice_servers != nullptr && i < config.ice_server_count; ++i) {
    ApplyIceServer(config.ice_servers[i], settings);
  }
  ApplyRtcConfig(Text(config.rtc_config), settings);
  if (config.net_mode == kNetModeNat) {
    settings.local_port = config.local_port;
    settings.nat_address = Text(config.nat_address);
    settings.nat_port = config.nat_port;
  }
  return settings;
}

class GstRtcEngine final : public IRtcEngine {
 public:
  ~GstRtcEngine() { Release(); }

  std::int32_t Initialize(const RtcInitConfig* config) override {
    if (config == nullptr || config->event_handler == nullptr) return kInitializeRefused;
    Release();
    std::string unrecordable;
    {
      std::lock_guard<std::mutex> guard(lock_);
      handler_ = config->event_handler;
      logger_ = config->logger;
      const AdaptationSettings adaptation = AdaptationSettingsOf(*config);
      // Without telling the encoder, the engine is as it was before it
      // adapted: no probes either.
      adaptation_ = std::make_shared<RateAdaptation>(BitrateOf(*config), adaptation.tell_encoder);
      tell_encoder_ = adaptation.tell_encoder;
      recorder_.reset();
      if (!adaptation.record_path.empty()) recorder_ = std::make_shared<FeedbackRecorder>(adaptation.record_path);
      if (recorder_ && !recorder_->IsOpen()) unrecordable = adaptation.record_path;
    }
    if (!unrecordable.empty()) Log(kLogWarning, "the peer's feedback cannot be recorded to " + unrecordable);
    if (!tell_encoder_) Log(kLogWarning, "rate adaptation is off: the encoder keeps the order's rate");
    WebrtcSessionSettings settings = SettingsOf(*config);
    {
      std::lock_guard<std::mutex> guard(lock_);
      if (!stream_h264_format_.empty()) settings.h264_format = stream_h264_format_;
      if (!stream_h265_format_.empty()) settings.h265_format = stream_h265_format_;
    }
    if (const std::optional<std::string> shortfall = Zephorama::platform::DescriptorShortfall(kSessionDescriptors)) {
      Log(kLogError, "rtc session cannot be created: " + *shortfall);
      return kSessionFailed;
    }
    std::shared_ptr<GstWebrtcSession> session = GstWebrtcSession::Create(settings, Callbacks());
    if (!session) {
      Log(kLogError, "rtc session cannot be created");
      return kSessionFailed;
    }
    {
      std::lock_guard<std::mutex> guard(lock_);
      session_ = session;
      stopping_ = false;
    }
    stats_thread_ = Zephorama::platform::StartAgentThread([this] { StatsLoop(); });
    Log(kLogInfo, "rtc session created for cid " + std::to_string(config->cid));
    return 0;
  }

  // After this returns no event or log line reaches the handler or logger.
  void Release() override {
    {
      std::lock_guard<std::mutex> guard(lock_);
      handler_ = nullptr;
      logger_ = nullptr;
      stopping_ = true;
    }
    stats_wake_.notify_all();
    if (stats_thread_.joinable() && stats_thread_.get_id() != std::this_thread::get_id()) stats_thread_.join();
    std::shared_ptr<GstWebrtcSession> session;
    {
      std::lock_guard<std::mutex> guard(lock_);
      session.swap(session_);
    }
    session.reset();
    events_.DropPending();
  }

  std::int32_t CreateSdp(std::int32_t type, const char** sdp) override {
    const auto session = Session();
    if (type != kSdpOffer || sdp == nullptr || !session) return 0;
    const std::optional<std::string> offer = session->CreateOffer();
    if (!offer) return 0;
    std::lock_guard<std::mutex> guard(lock_);
    local_sdp_ = *offer;
    *sdp = local_sdp_.c_str();
    return 1;
  }

  std::int32_t SetSdp(std::int32_t type, const char* sdp) override {
    const auto session = Session();
    if (type != kSdpAnswer || sdp == nullptr || !session) return 0;
    const std::optional<std::int32_t> codec = session->SetAnswer(sdp);
    if (!codec) return 0;
    const std::int32_t chosen = *codec;
    Raise([chosen](IRtcEngineEventHandler& handler) { handler.OnSelectEncoder(chosen); });
    return 1;
  }

  // The start and stop steps have nothing of their own to do: the peer
  // connection carries media from the moment it is connected.
  std::int32_t StartA() override { return Session() ? 1 : 0; }
  std::int32_t StopA() override { return Session() ? 1 : 0; }
  std::int32_t StartB() override { return Session() ? 1 : 0; }
  std::int32_t StopB() override { return Session() ? 1 : 0; }

  // While the estimate probes the link, the frame goes padded.
  std::int32_t SendVideo(const MediaFrame* frame) override {
    const auto session = Session();
    if (frame == nullptr || !session) return 0;
    if (frame->frame_type == kFrameKey) NoteStreamFormat(*frame);
    const auto adaptation = Adaptation();
    const std::uint32_t filler = adaptation ? adaptation->PaddingFor(frame->size, MonotonicMs()) : 0;
    return session->PushVideo(*frame, filler) == SessionResult::kOk ? 1 : 0;
  }

  std::int32_t SendAudio(const MediaFrame* frame) override {
    const auto session = Session();
    if (frame == nullptr || !session) return 0;
    return session->PushAudio(*frame) == SessionResult::kOk ? 1 : 0;
  }

  std::int32_t SendMessage(const DataChannelMessage* message) override {
    const auto session = Session();
    if (message == nullptr || !session) return 0;
    return session->SendMessage(*message) == SessionResult::kOk ? 1 : 0;
  }

  // The video's bit rate is the encoder's, upstream of the engine: the
  // figures bound the rate the engine asks the encoder for.
  std::int32_t SetBitrate(const BitrateConfig* bitrate) override {
    if (bitrate == nullptr) return 0;
    const auto adaptation = Adaptation();
    if (adaptation) {
      adaptation->SetOrder(*bitrate, MonotonicMs());
      LogEstimate(*adaptation, MonotonicMs());
    }
    return 1;
  }

 private:
  // The offers of later peer connections name the profile and level the
  // stream's key frames carry: the encoder's choice of level follows the
  // picture's size and rate, which the first offer, made before any
  // picture, can only assume.
  void NoteStreamFormat(const MediaFrame& frame) {
    std::optional<std::string> format;
    if (frame.codec == kCodecH264) {
      if (const auto id = ProfileLevelIdOf(frame.data, frame.size)) format = H264FormatParameters(*id);
    } else if (frame.codec == kCodecH265) {
      if (const auto profile = H265ProfileTierLevelOf(frame.data, frame.size)) format = H265FormatParameters(*profile);
    }
    if (!format) return;
    {
      std::lock_guard<std::mutex> guard(lock_);
      std::string& known = frame.codec == kCodecH264 ? stream_h264_format_ : stream_h265_format_;
      if (*format == known) return;
      known = *format;
    }
    Log(kLogInfo, std::string("the stream's ") + (frame.codec == kCodecH264 ? "H.264" : "H.265") + " format: " +
                      *format);
  }

  std::shared_ptr<GstWebrtcSession> Session() {
    std::lock_guard<std::mutex> guard(lock_);
    return session_;
  }

  std::shared_ptr<RateAdaptation> Adaptation() {
    std::lock_guard<std::mutex> guard(lock_);
    return adaptation_;
  }

  void Record(const TraceEntry& entry) {
    std::shared_ptr<FeedbackRecorder> recorder;
    {
      std::lock_guard<std::mutex> guard(lock_);
      recorder = recorder_;
    }
    if (recorder) recorder->Record(entry);
  }

  static BitrateConfig BitrateOf(const RtcInitConfig& config) {
    BitrateConfig bitrate;
    bitrate.min_kbps = config.min_bitrate_kbps;
    bitrate.max_kbps = config.max_bitrate_kbps;
    bitrate.start_kbps = config.start_bitrate_kbps;
    return bitrate;
  }

  // The log's lines on the estimate's changes, as they fall due.
  void LogEstimate(RateAdaptation& adaptation, std::int64_t now_ms) {
    for (std::string& line : adaptation.TakeLogLines(now_ms)) Log(kLogInfo, std::move(line));
  }

  void RaiseBitrate(std::optional<std::int32_t> kbps) {
    if (!kbps || !tell_encoder_) return;
    const std::int32_t rate = *kbps;
    Raise([rate](IRtcEngineEventHandler& handler) { handler.OnSetBitrate(rate); });
  }

  WebrtcSessionCallbacks Callbacks() {
    WebrtcSessionCallbacks callbacks;
    callbacks.connection_state = [this](std::int32_t state) {
      Raise([state](IRtcEngineEventHandler& handler) { handler.OnConnectionStateChange(state); });
      // A new peer has no picture yet, and the packetiser passes nothing
      // before the next key frame: ask the encoder for one now rather than
      // wait for its next periodic one.
      if (state == kConnectionConnected) {
        Log(kLogInfo, "new peer needs a key frame");
        Raise([](IRtcEngineEventHandler& handler) { handler.OnRequireIdr(); });
      }
    };
    callbacks.data_channel_state = [this](std::int32_t state) {
      Raise([state](IRtcEngineEventHandler& handler) { handler.OnDataChannelStateChange(state); });
    };
    callbacks.message = [this](std::string bytes, bool binary) {
      Raise([bytes = std::move(bytes), binary](IRtcEngineEventHandler& handler) {
        DataChannelMessage message;
        message.size = static_cast<std::uint32_t>(bytes.size());
        message.data = reinterpret_cast<const std::uint8_t*>(bytes.data());
        message.binary = binary;
        message.timestamp_ms = MonotonicMs();
        handler.OnDataChannelMessage(&message);
      });
    };
    callbacks.require_idr = [this] {
      Log(kLogInfo, "peer asks for a key frame");
      Raise([](IRtcEngineEventHandler& handler) { handler.OnRequireIdr(); });
    };
    callbacks.log = [this](std::int32_t level, std::string text) { Log(level, std::move(text)); };
    callbacks.transport_feedback = [this](std::vector<PacketFeedback> packets) {
      const std::int64_t now_ms = MonotonicMs();
      TraceEntry entry;
      entry.now_ms = now_ms;
      entry.packets = std::move(packets);
      Record(entry);
      if (const auto adaptation = Adaptation()) {
        RaiseBitrate(adaptation->OnFeedback(entry.packets, now_ms));
        LogEstimate(*adaptation, now_ms);
      }
    };
    callbacks.error = [this](std::int32_t code, std::string text) {
      Raise([code, text = std::move(text)](IRtcEngineEventHandler& handler) { handler.OnError(code, text.c_str()); });
    };
    return callbacks;
  }

  template <class Call>
  void Raise(Call call) {
    events_.Push([this, call = std::move(call)] {
      IRtcEngineEventHandler* handler = nullptr;
      {
        std::lock_guard<std::mutex> guard(lock_);
        handler = handler_;
      }
      if (handler != nullptr) call(*handler);
    });
  }

  void Log(std::int32_t level, std::string text) {
    events_.Push([this, level, text = std::move(text)] {
      ILogger* logger = nullptr;
      {
        std::lock_guard<std::mutex> guard(lock_);
        logger = logger_;
      }
      if (logger != nullptr) logger->log(level, text.c_str());
    });
  }

  void StatsLoop() {
    std::unique_lock<std::mutex> guard(lock_);
    while (!stats_wake_.wait_for(guard, kStatsPeriod, [this] { return stopping_; })) {
      const std::shared_ptr<GstWebrtcSession> session = session_;
      const std::shared_ptr<RateAdaptation> adaptation = adaptation_;
      guard.unlock();
      if (session) Report(*session, adaptation.get());
      guard.lock();
    }
  }

  // The statistics document for the agent, the peer's receiver report for
  // the estimate, and one line on how the video fares.
  void Report(GstWebrtcSession& session, RateAdaptation* adaptation) {
    const RateFigures rate = adaptation != nullptr ? adaptation->Figures() : RateFigures();
    const std::int64_t now_ms = MonotonicMs();
    const std::optional<SessionStatistics> stats = session.Statistics(now_ms, std::int64_t{rate.estimate_kbps} * 1000);
    if (!stats) return;
    const VideoFigures& video = stats->video;
    TraceEntry report;
    report.kind = TraceEntry::Kind::kReceiverReport;
    report.now_ms = now_ms;
    report.fraction_lost = video.fraction_lost;
    report.rtt_ms = video.rtt_ms;
    Record(report);
    if (adaptation != nullptr) {
      RaiseBitrate(adaptation->OnReceiverReport(video.fraction_lost, video.rtt_ms, now_ms));
      LogEstimate(*adaptation, now_ms);
    }
    Raise([json = stats->json](IRtcEngineEventHandler& handler) { handler.OnRtcState(json.c_str()); });
    std::ostringstream line;
    line << "video sent " << static_cast<std::int64_t>(video.sent_bps / 1000) << " kbit/s, estimate "
         << rate.estimate_kbps << " kbit/s, through " << rate.acked_kbps << " kbit/s, queue " << rate.queue_ms << " ms, round trip "
         << video.rtt_ms.value_or(-1) << " ms, lost "
         << static_cast<int>(video.fraction_lost.value_or(0) * 100) << " %";
    Log(kLogInfo, line.str());
  }

  std::mutex lock_;
  std::condition_variable stats_wake_;
  IRtcEngineEventHandler* handler_ = nullptr;
  ILogger* logger_ = nullptr;
  bool stopping_ = false;
  std::shared_ptr<GstWebrtcSession> session_;
  std::string local_sdp_;
  // What the stream's key frames named, per codec; guarded by lock_, empty
  // until one did.
  std::string stream_h264_format_;
  std::string stream_h265_format_;
  // The bit rate of the current peer connection; made anew with each.
  std::shared_ptr<RateAdaptation> adaptation_;
  // Whether the estimate reaches the encoder; off only in comparison runs.
  std::atomic<bool> tell_encoder_{true};
  std::shared_ptr<FeedbackRecorder> recorder_;  // guarded by lock_; only while a test asks for it
  std::thread stats_thread_;
  RtcEventQueue events_;  // last: its thread goes first
};

std::string VersionText() {
  return "rtc-gst-webrtc 1.0 (GStreamer " + std::to_string(GST_VERSION_MAJOR) + "." +
         std::to_string(GST_VERSION_MINOR) + "." + std::to_string(GST_VERSION_MICRO) + ")";
}

}  // namespace
}  // namespace jq

extern "C" {

jq::IRtcEngine* createJQRtcEngine() { return new jq::GstRtcEngine(); }

void destroyJQRtcEngine(jq::IRtcEngine* engine) { delete static_cast<jq::GstRtcEngine*>(engine); }

const char* getJQRtcEngineVersion() {
  static const std::string version = jq::VersionText();
  return version.c_str();
}

}
