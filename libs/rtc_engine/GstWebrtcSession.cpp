#include "libs/rtc_engine/GstWebrtcSession.h"

#include <gst/app/gstappsrc.h>
#include <gst/audio/audio.h>
#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#include <gst/video/video.h>
#include <gst/webrtc/webrtc.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <utility>

#include "libs/rtc_engine/DataChannelSendBudget.h"
#include "libs/rtc_engine/FillerData.h"
#include "libs/rtc_engine/GstPlayoutDelay.h"
#include "libs/rtc_engine/GstTransportFeedback.h"
#include "libs/rtc_engine/LinePace.h"
#include "libs/rtc_engine/SentMessageLedger.h"
#include "libs/rtc_engine/VideoAccessUnit.h"
#include "libs/rtc_engine/WholeMessageCheck.h"

namespace jq {

namespace {

constexpr auto kStatsLimit = std::chrono::seconds(1);
constexpr const char* kDataChannelLabel = "player";
constexpr int kAudioPayload = 111;

std::int64_t MonotonicMs() { return g_get_monotonic_time() / 1000; }

// " (N more since the last line)" when a paced line stands for more than one event.
std::string HeldBack(std::uint64_t count) {
  return count > 1 ? " (" + std::to_string(count - 1) + " more since the last line)" : std::string();
}

// Why a peer's text cannot be a session description before GStreamer's
// parser sees it: the parser asserts on an empty text, and takes any other
// text for a description, at worst an empty one.
const char* NotADescription(const std::string& text) {
  if (text.empty()) return "it is empty";
  if (text.rfind("v=", 0) != 0) return "it is not a session description (it does not begin with \"v=\")";
  return nullptr;
}

// The data section of the offer names the largest message the channel
// takes, in place of what webrtcbin wrote (nothing, which a peer reads as
// 65 536 bytes).
void AnnounceMaxMessageSize(GstSDPMessage& sdp) {
  const std::string size = std::to_string(WholeMessageCheck::kMaxMessageBytes);
  for (guint m = 0; m < gst_sdp_message_medias_len(&sdp); ++m) {
    auto* media = const_cast<GstSDPMedia*>(gst_sdp_message_get_media(&sdp, m));
    if (g_strcmp0(gst_sdp_media_get_media(media), "application") != 0) continue;
    for (guint a = gst_sdp_media_attributes_len(media); a-- > 0;) {
      if (g_strcmp0(gst_sdp_media_get_attribute(media, a)->key, "max-message-size") == 0) {
        gst_sdp_media_remove_attribute(media, a);
      }
    }
    gst_sdp_media_add_attribute(media, "max-message-size", size.c_str());
  }
}

// Hands every SCTP packet that passes `pad` to the ledger (`outgoing`:
// packets for the peer, else the peer's); the probe shares the ledger.
void ReadSctpPackets(GstPad& pad, const std::shared_ptr<SentMessageLedger>& ledger, bool outgoing) {
  struct Reader {
    std::shared_ptr<SentMessageLedger> ledger;
    bool outgoing;
    void Read(GstBuffer* buffer) const {
      GstMapInfo map;
      if (buffer == nullptr || !gst_buffer_map(buffer, &map, GST_MAP_READ)) return;
      if (outgoing) {
        ledger->Outgoing(map.data, map.size);
      } else {
        ledger->Incoming(map.data, map.size);
      }
      gst_buffer_unmap(buffer, &map);
    }
  };
  gst_pad_add_probe(
      &pad, static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
      [](GstPad*, GstPadProbeInfo* info, gpointer data) -> GstPadProbeReturn {
        const Reader& reader = *static_cast<Reader*>(data);
        if (GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_BUFFER_LIST) {
          GstBufferList* list = GST_PAD_PROBE_INFO_BUFFER_LIST(info);
          for (guint i = 0; list != nullptr && i < gst_buffer_list_length(list); ++i) {
            reader.Read(gst_buffer_list_get(list, i));
          }
        } else {
          reader.Read(GST_PAD_PROBE_INFO_BUFFER(info));
        }
        return GST_PAD_PROBE_OK;
      },
      new Reader{ledger, outgoing}, [](gpointer data) { delete static_cast<Reader*>(data); });
}

bool IsFactory(GstObject* object, const char* factory_name) {
  if (object == nullptr || !GST_IS_ELEMENT(object)) return false;
  GstElementFactory* factory = gst_element_get_factory(GST_ELEMENT(object));
  return factory != nullptr && std::strcmp(GST_OBJECT_NAME(factory), factory_name) == 0;
}

// A promise whose reply may be waited for with a limit; the shared state
// outlives a wait that gave up.
struct PromiseWait {
  struct State {
    std::mutex lock;
    std::condition_variable done_signal;
    bool done = false;
  };

  PromiseWait() : state(std::make_shared<State>()) {
    promise = gst_promise_new_with_change_func(
        [](GstPromise*, gpointer data) {
          auto& shared = *static_cast<std::shared_ptr<State>*>(data);
          std::lock_guard<std::mutex> guard(shared->lock);
          shared->done = true;
          shared->done_signal.notify_all();
        },
        new std::shared_ptr<State>(state), [](gpointer data) { delete static_cast<std::shared_ptr<State>*>(data); });
  }
  ~PromiseWait() { gst_promise_unref(promise); }
  PromiseWait(const PromiseWait&) = delete;
  PromiseWait& operator=(const PromiseWait&) = delete;

  // The reply once the promise is answered in time; owned by the promise.
  const GstStructure* Reply(std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> guard(state->lock);
    if (!state->done_signal.wait_for(guard, limit, [this] { return state->done; })) return nullptr;
    guard.unlock();
    if (gst_promise_wait(promise) != GST_PROMISE_RESULT_REPLIED) return nullptr;
    return gst_promise_get_reply(promise);
  }

  std::shared_ptr<State> state;
  GstPromise* promise = nullptr;
};

bool InitialiseGstreamer() {
  static const bool ready = [] {
    GError* error = nullptr;
    const bool ok = gst_init_check(nullptr, nullptr, &error) != FALSE;
    if (error != nullptr) g_error_free(error);
    return ok;
  }();
  return ready;
}

GstElement* Make(const char* factory, const char* name = nullptr) {
  return gst_element_factory_make(factory, name);
}

std::int32_t CodecOfEncoding(const char* encoding) {
  if (encoding == nullptr) return 0;
  if (g_ascii_strncasecmp(encoding, "H264/", 5) == 0) return kCodecH264;
  if (g_ascii_strncasecmp(encoding, "H265/", 5) == 0) return kCodecH265;
  return 0;
}

// The codec of the first payload type of the answer's video section, or
// why there is none.
struct AnswerVideo {
  std::int32_t codec = 0;
  const char* missing = nullptr;
};

AnswerVideo AnswerVideoCodec(const GstSDPMessage& sdp) {
  bool rejected = false;
  for (guint m = 0; m < gst_sdp_message_medias_len(&sdp); ++m) {
    const GstSDPMedia* media = gst_sdp_message_get_media(&sdp, m);
    if (g_strcmp0(gst_sdp_media_get_media(media), "video") != 0) continue;
    if (gst_sdp_media_get_port(media) == 0) {
      rejected = true;
      continue;
    }
    if (gst_sdp_media_formats_len(media) == 0) return {0, "its video section names no format"};
    const std::string first = std::string(gst_sdp_media_get_format(media, 0)) + " ";
    for (guint a = 0; a < gst_sdp_media_attributes_len(media); ++a) {
      const GstSDPAttribute* attribute = gst_sdp_media_get_attribute(media, a);
      if (g_strcmp0(attribute->key, "rtpmap") != 0 || attribute->value == nullptr) continue;
      if (std::strncmp(attribute->value, first.c_str(), first.size()) != 0) continue;
      const std::int32_t codec = CodecOfEncoding(attribute->value + first.size());
      if (codec != 0) return {codec, nullptr};
    }
    return {0, "its video section names no video codec of the offer"};
  }
  return {0, rejected ? "it rejects the video (port 0): the player takes none of the offer's video codecs"
                      : "it has no video section"};
}

// The offered codecs in the agent's order, each once; H.264 when the order
// names none.
std::vector<std::int32_t> OfferedCodecs(const std::vector<std::int32_t>& order) {
  std::vector<std::int32_t> codecs;
  for (const std::int32_t codec : order) {
    if ((codec == kCodecH264 || codec == kCodecH265) &&
        std::find(codecs.begin(), codecs.end(), codec) == codecs.end()) {
      codecs.push_back(codec);
    }
  }
  if (codecs.empty()) codecs.push_back(kCodecH264);
  return codecs;
}

// The payload type a media's attribute line of `key` ("rtpmap", "fmtp")
// starts with, and the rest of the line after it.
std::optional<std::pair<int, std::string>> PayloadAttribute(const GstSDPAttribute& attribute, const char* key) {
  if (g_strcmp0(attribute.key, key) != 0 || attribute.value == nullptr) return std::nullopt;
  char* rest = nullptr;
  const long payload = std::strtol(attribute.value, &rest, 10);
  if (rest == attribute.value || *rest != ' ') return std::nullopt;
  return std::make_pair(static_cast<int>(payload), std::string(rest + 1));
}

// Every payload type of the description: a bundle shares one space of them.
std::vector<int> UsedPayloads(const GstSDPMessage& sdp) {
  std::vector<int> used;
  for (guint m = 0; m < gst_sdp_message_medias_len(&sdp); ++m) {
    const GstSDPMedia* media = gst_sdp_message_get_media(&sdp, m);
    for (guint f = 0; f < gst_sdp_media_formats_len(media); ++f) {
      used.push_back(std::atoi(gst_sdp_media_get_format(media, f)));
    }
  }
  return used;
}

// The codecs of a media section that no retransmission payload ("apt=")
// points at.
std::vector<int> CodecsWithoutRetransmission(const GstSDPMedia& media) {
  std::vector<int> codecs;
  std::vector<int> retransmissions;
  for (guint a = 0; a < gst_sdp_media_attributes_len(&media); ++a) {
    if (const auto map = PayloadAttribute(*gst_sdp_media_get_attribute(&media, a), "rtpmap")) {
      (g_ascii_strncasecmp(map->second.c_str(), "rtx/", 4) == 0 ? retransmissions : codecs).push_back(map->first);
    }
  }
  for (guint a = 0; a < gst_sdp_media_attributes_len(&media); ++a) {
    const auto fmtp = PayloadAttribute(*gst_sdp_media_get_attribute(&media, a), "fmtp");
    if (fmtp && fmtp->second.rfind("apt=", 0) == 0 &&
        std::find(retransmissions.begin(), retransmissions.end(), fmtp->first) != retransmissions.end()) {
      codecs.erase(std::remove(codecs.begin(), codecs.end(), std::atoi(fmtp->second.c_str() + 4)), codecs.end());
    }
  }
  return codecs;
}

// webrtcbin offers a retransmission payload for the first video codec only;
// a peer that answers with another one would ask for lost packets that never
// come, and wait for them rather than ask for a new picture. Every video
// codec of the offer gets its own, on payload types still free.
void OfferRetransmissionForEveryVideoCodec(GstSDPMessage& sdp) {
  std::vector<int> used = UsedPayloads(sdp);
  int next = 96;  // the dynamic range, 96 to 127
  for (guint m = 0; m < gst_sdp_message_medias_len(&sdp); ++m) {
    auto* media = const_cast<GstSDPMedia*>(gst_sdp_message_get_media(&sdp, m));
    if (g_strcmp0(gst_sdp_media_get_media(media), "video") != 0) continue;
    for (const int codec : CodecsWithoutRetransmission(*media)) {
      while (next <= 127 && std::find(used.begin(), used.end(), next) != used.end()) ++next;
      if (next > 127) return;
      used.push_back(next);
      const std::string payload = std::to_string(next);
      gst_sdp_media_add_format(media, payload.c_str());
      gst_sdp_media_add_attribute(media, "rtpmap", (payload + " rtx/90000").c_str());
      gst_sdp_media_add_attribute(media, "fmtp", (payload + " apt=" + std::to_string(codec)).c_str());
    }
  }
}

// Without a profile-level-id a peer must take an H.264 stream for Baseline
// level 1.0 (and an H.265 one for Main level 3.1): the offer names each
// codec's profile and level. (In the description, not in the codec
// preferences: there the payloader would refuse every stream whose
// parameter sets name another level, as a change of picture size within the
// session makes them.)
void NameTheStreamFormats(GstSDPMessage& sdp, const std::string& h264_format, const std::string& h265_format) {
  for (guint m = 0; m < gst_sdp_message_medias_len(&sdp); ++m) {
    auto* media = const_cast<GstSDPMedia*>(gst_sdp_message_get_media(&sdp, m));
    if (g_strcmp0(gst_sdp_media_get_media(media), "video") != 0) continue;
    std::vector<std::pair<int, const std::string*>> named;
    for (guint a = 0; a < gst_sdp_media_attributes_len(media); ++a) {
      const auto map = PayloadAttribute(*gst_sdp_media_get_attribute(media, a), "rtpmap");
      const std::int32_t codec = map ? CodecOfEncoding(map->second.c_str()) : 0;
      if (codec == kCodecH264) named.emplace_back(map->first, &h264_format);
      if (codec == kCodecH265) named.emplace_back(map->first, &h265_format);
    }
    for (const auto& [payload, format] : named) {
      bool found = false;
      for (guint a = 0; a < gst_sdp_media_attributes_len(media) && !found; ++a) {
        const auto fmtp = PayloadAttribute(*gst_sdp_media_get_attribute(media, a), "fmtp");
        if (!fmtp || fmtp->first != payload) continue;
        found = true;
        GstSDPAttribute replacement;
        gst_sdp_attribute_set(&replacement, "fmtp",
                              (std::to_string(payload) + " " + fmtp->second + ";" + *format).c_str());
        gst_sdp_media_replace_attribute(media, a, &replacement);
      }
      if (!found) gst_sdp_media_add_attribute(media, "fmtp", (std::to_string(payload) + " " + *format).c_str());
    }
  }
}

// An "ice-options" value without the "trickle" option.
std::string WithoutTrickle(const char* value) {
  std::string kept;
  gchar** options = g_strsplit(value != nullptr ? value : "", " ", -1);
  for (gchar** option = options; *option != nullptr; ++option) {
    if (**option == '\0' || g_strcmp0(*option, "trickle") == 0) continue;
    if (!kept.empty()) kept += ' ';
    kept += *option;
  }
  g_strfreev(options);
  return kept;
}

// Drops the "trickle" ICE option from the session and from every media; an
// option line left empty goes too.
void RemoveTrickle(GstSDPMessage& sdp) {
  for (guint a = gst_sdp_message_attributes_len(&sdp); a-- > 0;) {
    const GstSDPAttribute* attribute = gst_sdp_message_get_attribute(&sdp, a);
    if (g_strcmp0(attribute->key, "ice-options") != 0) continue;
    const std::string kept = WithoutTrickle(attribute->value);
    if (kept.empty()) {
      gst_sdp_message_remove_attribute(&sdp, a);
      continue;
    }
    GstSDPAttribute replacement;
    gst_sdp_attribute_set(&replacement, "ice-options", kept.c_str());
    gst_sdp_message_replace_attribute(&sdp, a, &replacement);
  }
  for (guint m = 0; m < gst_sdp_message_medias_len(&sdp); ++m) {
    auto* media = const_cast<GstSDPMedia*>(gst_sdp_message_get_media(&sdp, m));
    for (guint a = gst_sdp_media_attributes_len(media); a-- > 0;) {
      const GstSDPAttribute* attribute = gst_sdp_media_get_attribute(media, a);
      if (g_strcmp0(attribute->key, "ice-options") != 0) continue;
      const std::string kept = WithoutTrickle(attribute->value);
      if (kept.empty()) {
        gst_sdp_media_remove_attribute(media, a);
        continue;
      }
      GstSDPAttribute replacement;
      gst_sdp_attribute_set(&replacement, "ice-options", kept.c_str());
      gst_sdp_media_replace_attribute(media, a, &replacement);
    }
  }
}

}  // namespace

const GstWebrtcSession::VideoCodec& GstWebrtcSession::VideoCodecOf(std::int32_t codec) {
  return codec == kCodecH265 ? kVideoCodecs[1] : kVideoCodecs[0];
}

// The elements are made by Build before the pipeline runs and never
// replaced; the flags change on GStreamer's threads and are atomic; the
// candidates are guarded by candidates_lock.
struct GstWebrtcSession::Parts {
  GstElement* pipeline = nullptr;
  GstElement* webrtc = nullptr;
  GstElement* video_src[2] = {nullptr, nullptr};  // H.264, H.265
  GstPad* funnel_pad[2] = {nullptr, nullptr};
  std::atomic<std::int32_t> video_codec{kCodecH264};
  GstElement* audio_src = nullptr;
  GstWebRTCDataChannel* channel = nullptr;
  std::atomic<std::int32_t> connection_state{GST_WEBRTC_PEER_CONNECTION_STATE_NEW};
  std::atomic<bool> channel_open{false};
  // Whether the channel's end has been reported: it may end twice, by its
  // transport's failure and then by webrtcbin closing it.
  std::atomic<bool> channel_closed{false};
  // What the channel holds to send, and which of its messages the peer has
  // acknowledged (the probes on the SCTP elements share the ledger).
  std::shared_ptr<DataChannelSendBudget> send_budget = std::make_shared<DataChannelSendBudget>();
  std::shared_ptr<SentMessageLedger> sent = std::make_shared<SentMessageLedger>(send_budget);
  // Which of the two SCTP elements' packets the ledger reads (1 sending, 2
  // receiving); the budget counts only when it reads both.
  std::atomic<int> sctp_read{0};
  std::atomic<bool> budgeted{false};
  // The largest message the peer takes, once its answer is set; 0 while unknown.
  std::atomic<std::uint64_t> peer_max_message{0};
  std::mutex received_lock;
  WholeMessageCheck received;  // guarded by received_lock
  LinePace refused_pace;       // for messages over the maximum
  LinePace overrun_pace;       // for the send budget's overrun
  LinePace unsent_pace;        // for messages over the peer's maximum, and texts
  // Whether a key frame has gone out since the peer connected: the stream a
  // peer gets starts with one.
  std::atomic<bool> video_started{false};
  // The id the answer gave the playout-delay extension; 0 while none.
  std::shared_ptr<std::atomic<int>> playout_delay_id = std::make_shared<std::atomic<int>>(0);
  std::mutex candidates_lock;
  std::condition_variable gathered;                        // waited on with candidates_lock
  std::vector<std::pair<guint, std::string>> candidates;  // guarded by candidates_lock
};

GstWebrtcSession::GstWebrtcSession(WebrtcSessionSettings settings, WebrtcSessionCallbacks callbacks)
    : settings_(std::move(settings)), callbacks_(std::move(callbacks)), parts_(std::make_unique<Parts>()) {}

std::unique_ptr<GstWebrtcSession> GstWebrtcSession::Create(const WebrtcSessionSettings& settings,
                                                           WebrtcSessionCallbacks callbacks) {
  if (!InitialiseGstreamer()) return nullptr;
  std::unique_ptr<GstWebrtcSession> session(new GstWebrtcSession(settings, std::move(callbacks)));
  if (session->Build() != SessionResult::kOk) return nullptr;
  return session;
}

GstWebrtcSession::~GstWebrtcSession() {
  Parts& parts = *parts_;
  if (parts.pipeline == nullptr) return;
  // Stopping the pipeline ends every streaming thread; only then may the
  // signal handlers that point at this object go.
  gst_element_set_state(parts.pipeline, GST_STATE_NULL);
  if (parts.channel != nullptr) {
    g_signal_handlers_disconnect_by_data(parts.channel, this);
    g_object_unref(parts.channel);
  }
  if (parts.webrtc != nullptr) g_signal_handlers_disconnect_by_data(parts.webrtc, this);
  g_signal_handlers_disconnect_by_data(parts.pipeline, this);
  for (GstPad* pad : parts.funnel_pad) {
    if (pad != nullptr) gst_object_unref(pad);
  }
  GstBus* bus = gst_element_get_bus(parts.pipeline);
  gst_bus_set_sync_handler(bus, nullptr, nullptr, nullptr);
  gst_object_unref(bus);
  gst_object_unref(parts.pipeline);
}

// libnice searches every interface for a UPnP gateway (SSDP multicast that
// also names the kernel) and asks it to map the candidates' ports: the host's
// reachable addresses are the operator's to choose (the order's ICE
// addresses, a NAT's fixed port), never a router's to open. The searcher's
// own sockets would also listen on every interface.
void GstWebrtcSession::TurnOffUpnp(GObject* ice) const {
  if (g_object_class_find_property(G_OBJECT_GET_CLASS(ice), "agent") == nullptr) {
    Log(kLogWarning, "the ICE agent cannot be reached: its UPnP gateway search stays as it is");
    return;
  }
  GObject* agent = nullptr;
  g_object_get(ice, "agent", &agent, nullptr);
  if (agent != nullptr && g_object_class_find_property(G_OBJECT_GET_CLASS(agent), "upnp") != nullptr) {
    g_object_set(agent, "upnp", FALSE, nullptr);
  } else {
    Log(kLogWarning, "the ICE agent has no UPnP switch: its UPnP gateway search stays as it is");
  }
  if (agent != nullptr) g_object_unref(agent);
}

void GstWebrtcSession::Log(std::int32_t level, const std::string& text) const {
  if (callbacks_.log) callbacks_.log(level, text);
}

SessionResult GstWebrtcSession::Build() {
  Parts& parts = *parts_;
  parts.pipeline = gst_pipeline_new("rtc-session");
  GstElement* webrtc = Make("webrtcbin", "webrtc");
  if (webrtc == nullptr) {
    Log(kLogError, "webrtcbin is not available");
    return SessionResult::kFailed;
  }
  gst_bin_add(GST_BIN(parts.pipeline), webrtc);
  parts.webrtc = webrtc;
  g_object_set(parts.webrtc, "bundle-policy", GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE, nullptr);
  if (!settings_.stun_server.empty()) g_object_set(parts.webrtc, "stun-server", settings_.stun_server.c_str(), nullptr);
  if (!settings_.turn_server.empty()) {
    gboolean added = FALSE;
    g_signal_emit_by_name(parts.webrtc, "add-turn-server", settings_.turn_server.c_str(), &added);
  }
  GstWebRTCICE* ice = nullptr;
  g_object_get(parts.webrtc, "ice-agent", &ice, nullptr);
  if (ice != nullptr) {
    TurnOffUpnp(G_OBJECT(ice));
    if (settings_.local_port > 0) {
      g_object_set(ice, "min-rtp-port", static_cast<guint>(settings_.local_port), "max-rtp-port",
                   static_cast<guint>(settings_.local_port), nullptr);
    }
    for (const std::string& address : settings_.local_addresses) {
      gboolean added = FALSE;
      g_signal_emit_by_name(ice, "add-local-ip-address", address.c_str(), &added);
      if (!added) Log(kLogWarning, "ICE cannot use the local address " + address);
    }
    gst_object_unref(ice);
  }
  if (BuildVideo() != SessionResult::kOk || BuildAudio() != SessionResult::kOk) return SessionResult::kFailed;
  WatchSctpElements();
  Watch();
  if (gst_element_set_state(parts.pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
    Log(kLogError, "rtc pipeline does not start");
    return SessionResult::kFailed;
  }
  GstStructure* options = gst_structure_new("options", "ordered", G_TYPE_BOOLEAN, TRUE, nullptr);
  g_signal_emit_by_name(parts.webrtc, "create-data-channel", kDataChannelLabel, options, &parts.channel);
  gst_structure_free(options);
  if (parts.channel == nullptr) {
    Log(kLogError, "data channel cannot be created");
    return SessionResult::kFailed;
  }
  WatchChannel();
  Log(kLogInfo, "rtc pipeline started");
  return SessionResult::kOk;
}

void GstWebrtcSession::WatchChannel() {
  Parts& parts = *parts_;
  g_signal_connect(parts.channel, "on-open", G_CALLBACK(+[](GstWebRTCDataChannel*, GstWebrtcSession* self) {
                     self->CountWhatTheChannelHolds();
                     self->parts_->channel_open = true;
                     self->callbacks_.data_channel_state(kDataChannelOpen);
                   }),
                   this);
  g_signal_connect(parts.channel, "on-close", G_CALLBACK(+[](GstWebRTCDataChannel*, GstWebrtcSession* self) {
                     self->ReportChannelClosed();
                   }),
                   this);
  // A channel the peer resets, or whose transport fails, goes through
  // closing first; it may stay there while data is still queued, and no
  // message can be sent from then on.
  g_signal_connect(parts.channel, "notify::ready-state",
                   G_CALLBACK(+[](GstWebRTCDataChannel* channel, GParamSpec*, GstWebrtcSession* self) {
                     GstWebRTCDataChannelState state = GST_WEBRTC_DATA_CHANNEL_STATE_CONNECTING;
                     g_object_get(channel, "ready-state", &state, nullptr);
                     if (state != GST_WEBRTC_DATA_CHANNEL_STATE_CLOSING) return;
                     if (!self->parts_->channel_open.exchange(false)) return;
                     self->Log(kLogInfo, "data channel closing");
                     self->callbacks_.data_channel_state(kDataChannelClosing);
                   }),
                   this);
  g_signal_connect(parts.channel, "on-error",
                   G_CALLBACK(+[](GstWebRTCDataChannel*, GError* error, GstWebrtcSession* self) {
                     self->Log(kLogWarning, std::string("data channel error: ") +
                                                (error != nullptr ? error->message : "unknown"));
                   }),
                   this);
  g_signal_connect(parts.channel, "on-message-data",
                   G_CALLBACK(+[](GstWebRTCDataChannel*, GBytes* bytes, GstWebrtcSession* self) {
                     gsize size = 0;
                     const auto* data = bytes != nullptr ? static_cast<const char*>(g_bytes_get_data(bytes, &size))
                                                         : nullptr;
                     self->OnReceived(data, size, true);
                   }),
                   this);
  g_signal_connect(parts.channel, "on-message-string",
                   G_CALLBACK(+[](GstWebRTCDataChannel*, const gchar* text, GstWebrtcSession* self) {
                     self->OnReceived(text, text != nullptr ? std::strlen(text) : 0, false);
                   }),
                   this);
}

// Only whole messages within the maximum reach the agent; the pieces of a
// longer one are refused with it, in one line once its last piece is in.
void GstWebrtcSession::OnReceived(const char* data, std::size_t size, bool binary) {
  WholeMessageCheck::Verdict verdict;
  {
    std::lock_guard<std::mutex> guard(parts_->received_lock);
    verdict = parts_->received.Check(size);
  }
  if (verdict.refused) LogRefused(*verdict.refused);
  if (verdict.take) callbacks_.message(std::string(data != nullptr ? data : "", size), binary);
}

void GstWebrtcSession::LogRefused(const WholeMessageCheck::Refused& refused) {
  const auto count = parts_->refused_pace.Admit(MonotonicMs());
  if (!count) return;
  Log(kLogWarning, "data channel message of " + std::to_string(refused.bytes) + " bytes refused (" +
                       std::to_string(refused.pieces) + " pieces): over the maximum of " +
                       std::to_string(WholeMessageCheck::kMaxMessageBytes) + " bytes" + HeldBack(*count));
}

// What the channel holds to send is counted only where the peer's
// acknowledgements can be read: without them nothing would ever be given
// back, and the channel would be closed after its first few thousand
// messages.
void GstWebrtcSession::CountWhatTheChannelHolds() {
  const bool readable = parts_->sctp_read == 3;
  parts_->budgeted = readable;
  if (!readable) {
    Log(kLogWarning, "the data channel's SCTP packets cannot be read: what it holds to send is not bounded");
  }
}

// The SCTP elements come with the data channel's transport, inside
// webrtcbin: what leaves the sending one and enters the receiving one are
// the association's packets, in the clear.
void GstWebrtcSession::WatchSctpElements() {
  g_signal_connect(parts_->pipeline, "deep-element-added",
                   G_CALLBACK(+[](GstBin*, GstBin*, GstElement* element, GstWebrtcSession* self) {
                     const bool sending = IsFactory(GST_OBJECT(element), "sctpenc");
                     if (!sending && !IsFactory(GST_OBJECT(element), "sctpdec")) return;
                     GstPad* pad = gst_element_get_static_pad(element, sending ? "src" : "sink");
                     if (pad == nullptr) return;
                     ReadSctpPackets(*pad, self->parts_->sent, sending);
                     gst_object_unref(pad);
                     self->parts_->sctp_read |= sending ? 1 : 2;
                   }),
                   this);
}

void GstWebrtcSession::ReportChannelClosed() {
  parts_->channel_open = false;
  if (parts_->channel_closed.exchange(true)) return;
  std::optional<WholeMessageCheck::Refused> unfinished;
  {
    std::lock_guard<std::mutex> guard(parts_->received_lock);
    unfinished = parts_->received.Flush();
  }
  if (unfinished) LogRefused(*unfinished);
  callbacks_.data_channel_state(kDataChannelClosed);
}

// webrtcbin does not close the data channel when its SCTP association fails
// (the peer aborted it, or it stopped answering): sctpenc only posts an
// error. From then on nothing the channel carries arrives, either way.
void GstWebrtcSession::OnChannelTransportError(const std::string& detail) {
  if (!parts_->channel_open) return;
  // GStreamer's detail starts with where the error was raised; its last
  // line says what happened.
  Log(kLogWarning, "data channel transport failed: " + detail.substr(detail.rfind('\n') + 1));
  ReportChannelClosed();
}

// One branch per codec, appsrc ! parse ! pay, one access unit per buffer,
// joined by a funnel; only the branch of the codec the peer chose is fed.
// (A selector would answer the element's caps query with the active
// branch's codec only, and the offer would lose the others.)
SessionResult GstWebrtcSession::BuildVideo() {
  Parts& parts = *parts_;
  GstElement* funnel = Make("funnel");
  if (funnel == nullptr) {
    Log(kLogError, "funnel is not available");
    return SessionResult::kFailed;
  }
  gst_bin_add(GST_BIN(parts.pipeline), funnel);
  for (const VideoCodec& codec : kVideoCodecs) {
    if (BuildVideoBranch(codec, funnel) != SessionResult::kOk) return SessionResult::kFailed;
  }
  if (!gst_element_link_pads(funnel, "src", parts.webrtc, "sink_%u")) {
    Log(kLogError, "video branch cannot be linked");
    return SessionResult::kFailed;
  }
  GstPad* funnel_src = gst_element_get_static_pad(funnel, "src");
  WatchTransportFeedback(*funnel_src, [this](std::vector<PacketFeedback> packets) {
    if (callbacks_.transport_feedback) callbacks_.transport_feedback(std::move(packets));
  });
  if (settings_.playout_delay) WritePlayoutDelay(*funnel_src, parts.playout_delay_id);
  gst_object_unref(funnel_src);
  // The offer lists the codecs in the agent's order of preference.
  GstPad* sink = gst_element_get_static_pad(parts.webrtc, "sink_0");
  GstWebRTCRTPTransceiver* transceiver = nullptr;
  if (sink != nullptr) g_object_get(sink, "transceiver", &transceiver, nullptr);
  if (sink != nullptr) gst_object_unref(sink);
  if (transceiver == nullptr) {
    Log(kLogError, "video transceiver missing");
    return SessionResult::kFailed;
  }
  GstCaps* preferences = gst_caps_new_empty();
  for (const std::int32_t codec : OfferedCodecs(settings_.codec_order)) {
    gst_caps_append(preferences, gst_caps_from_string(VideoCodecOf(codec).rtp_caps));
  }
  // The peer's feedback on every packet drives the bandwidth estimate.
  AskForTransportFeedback(*preferences);
  if (settings_.playout_delay) OfferPlayoutDelay(*preferences);
  g_object_set(transceiver, "codec-preferences", preferences, nullptr);
  gst_caps_unref(preferences);
  // Plain NACK with RTX: a single lost packet is sent again, so only a
  // real loss costs the peer a picture-loss request and a key frame.
  g_object_set(transceiver, "do-nack", TRUE, nullptr);
  gst_object_unref(transceiver);
  SelectVideo(OfferedCodecs(settings_.codec_order).front());
  return SessionResult::kOk;
}

SessionResult GstWebrtcSession::BuildVideoBranch(const VideoCodec& codec, GstElement* funnel) {
  Parts& parts = *parts_;
  GstElement* src = Make("appsrc");
  GstElement* parse = Make(codec.parser);
  GstElement* pay = Make(codec.payloader);
  if (src == nullptr || parse == nullptr || pay == nullptr) {
    Log(kLogError, std::string(codec.name) + " packetising elements are not available");
    for (GstElement* element : {src, parse, pay}) {
      if (element != nullptr) gst_object_unref(element);
    }
    return SessionResult::kFailed;
  }
  GstCaps* caps = gst_caps_from_string(codec.stream_caps);
  g_object_set(src, "caps", caps, "is-live", TRUE, "do-timestamp", TRUE, "format", GST_FORMAT_TIME, nullptr);
  gst_caps_unref(caps);
  // The parser puts the parameter sets in front of every key frame that
  // lacks them and leaves the encoder's own alone; the payloader adds none
  // (it would repeat them before every slice of the picture).
  g_object_set(parse, "config-interval", -1, nullptr);
  g_object_set(pay, "config-interval", 0, "pt", codec.payload, "mtu", 1200u, nullptr);
  gst_util_set_object_arg(G_OBJECT(pay), "aggregate-mode", "zero-latency");
  gst_bin_add_many(GST_BIN(parts.pipeline), src, parse, pay, nullptr);
  GstPad* funnel_pad = gst_element_request_pad_simple(funnel, "sink_%u");
  GstPad* pay_src = gst_element_get_static_pad(pay, "src");
  const bool linked = gst_element_link_many(src, parse, pay, nullptr) && funnel_pad != nullptr &&
                      gst_pad_link(pay_src, funnel_pad) == GST_PAD_LINK_OK;
  gst_object_unref(pay_src);
  if (!linked) {
    if (funnel_pad != nullptr) gst_object_unref(funnel_pad);
    Log(kLogError, std::string(codec.name) + " branch cannot be linked");
    return SessionResult::kFailed;
  }
  const std::size_t index = codec.codec == kCodecH265 ? 1 : 0;
  parts.video_src[index] = src;
  parts.funnel_pad[index] = funnel_pad;
  // A picture-loss or full-picture request of the peer travels upstream as a
  // force-key-unit event; the encoder upstream of the engine answers it.
  GstPad* pad = gst_element_get_static_pad(pay, "sink");
  gst_pad_add_probe(
      pad, GST_PAD_PROBE_TYPE_EVENT_UPSTREAM,
      [](GstPad*, GstPadProbeInfo* info, gpointer data) -> GstPadProbeReturn {
        GstEvent* event = GST_PAD_PROBE_INFO_EVENT(info);
        if (event != nullptr && gst_video_event_is_force_key_unit(event)) {
          static_cast<GstWebrtcSession*>(data)->callbacks_.require_idr();
        }
        return GST_PAD_PROBE_OK;
      },
      this, nullptr);
  gst_pad_add_probe(
      pad, GST_PAD_PROBE_TYPE_BUFFER,
      [](GstPad*, GstPadProbeInfo*, gpointer data) -> GstPadProbeReturn {
        static_cast<GstWebrtcSession*>(data)->send_delay_.Payloading(g_get_monotonic_time());
        return GST_PAD_PROBE_OK;
      },
      this, nullptr);
  gst_object_unref(pad);
  return SessionResult::kOk;
}

void GstWebrtcSession::SelectVideo(std::int32_t codec) {
  parts_->video_codec = codec;
}

// appsrc (16-bit stereo 48 kHz) ! audioconvert ! opusenc ! rtpopuspay ! webrtcbin.
SessionResult GstWebrtcSession::BuildAudio() {
  Parts& parts = *parts_;
  GstElement* src = Make("appsrc", "audio");
  GstElement* convert = Make("audioconvert");
  GstElement* encode = Make("opusenc");
  GstElement* pay = Make("rtpopuspay");
  GstElement* filter = Make("capsfilter");
  if (src == nullptr || convert == nullptr || encode == nullptr || pay == nullptr || filter == nullptr) {
    Log(kLogError, "Opus elements are not available");
    for (GstElement* element : {src, convert, encode, pay, filter}) {
      if (element != nullptr) gst_object_unref(element);
    }
    return SessionResult::kFailed;
  }
  GstCaps* caps = gst_caps_from_string("audio/x-raw,format=S16LE,layout=interleaved,channels=2,rate=48000");
  // Stamped by their samples (PushAudio), not by when they arrive: the
  // packets' RTP timestamps must step by exactly the samples they carry, or
  // the peer conceals every short step and drops every overlap.
  g_object_set(src, "caps", caps, "is-live", TRUE, "do-timestamp", FALSE, "format", GST_FORMAT_TIME, nullptr);
  gst_caps_unref(caps);
  gst_util_set_object_arg(G_OBJECT(encode), "audio-type", "restricted-lowdelay");
  g_object_set(pay, "pt", kAudioPayload, nullptr);
  GstCaps* rtp = gst_caps_from_string("application/x-rtp,media=audio,encoding-name=OPUS,payload=111,encoding-params=(string)2");
  g_object_set(filter, "caps", rtp, nullptr);
  gst_caps_unref(rtp);
  gst_bin_add_many(GST_BIN(parts.pipeline), src, convert, encode, pay, filter, nullptr);
  if (!gst_element_link_many(src, convert, encode, pay, filter, nullptr) ||
      !gst_element_link_pads(filter, "src", parts.webrtc, "sink_%u")) {
    Log(kLogError, "audio branch cannot be linked");
    return SessionResult::kFailed;
  }
  parts.audio_src = src;
  KeepFirstPacketOnTheGrid(*encode);
  return SessionResult::kOk;
}

// The encoder's first packet starts with the codec's look-ahead (120
// samples in low-delay mode), which it marks to be cut after decoding and
// leaves out of its stamps: the packet is stamped at its input's start and
// the next one only 840 samples later. RTP has no such mark: the peer
// decodes 960 samples from it, so its stamp goes back by the look-ahead and
// every step is 960.
void GstWebrtcSession::KeepFirstPacketOnTheGrid(GstElement& encoder) {
  GstPad* pad = gst_element_get_static_pad(&encoder, "src");
  gst_pad_add_probe(
      pad, GST_PAD_PROBE_TYPE_BUFFER,
      [](GstPad*, GstPadProbeInfo* info, gpointer) -> GstPadProbeReturn {
        GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
        const GstAudioClippingMeta* clipping = buffer != nullptr ? gst_buffer_get_audio_clipping_meta(buffer) : nullptr;
        if (clipping == nullptr || clipping->format != GST_FORMAT_DEFAULT || clipping->start == 0) {
          return GST_PAD_PROBE_OK;
        }
        const GstClockTime lead = gst_util_uint64_scale_int(clipping->start, GST_SECOND, kSoundRate);
        if (!GST_BUFFER_PTS_IS_VALID(buffer) || GST_BUFFER_PTS(buffer) < lead) return GST_PAD_PROBE_OK;
        buffer = gst_buffer_make_writable(buffer);
        GST_BUFFER_PTS(buffer) -= lead;
        if (GST_BUFFER_DTS_IS_VALID(buffer) && GST_BUFFER_DTS(buffer) >= lead) GST_BUFFER_DTS(buffer) -= lead;
        GST_PAD_PROBE_INFO_DATA(info) = buffer;
        return GST_PAD_PROBE_OK;
      },
      nullptr, nullptr);
  gst_object_unref(pad);
}

void GstWebrtcSession::Watch() {
  Parts& parts = *parts_;
  // Only sending: the peer's tracks are not wanted.
  GArray* transceivers = nullptr;
  g_signal_emit_by_name(parts.webrtc, "get-transceivers", &transceivers);
  for (guint i = 0; transceivers != nullptr && i < transceivers->len; ++i) {
    GstWebRTCRTPTransceiver* transceiver = g_array_index(transceivers, GstWebRTCRTPTransceiver*, i);
    g_object_set(transceiver, "direction", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDONLY, nullptr);
  }
  if (transceivers != nullptr) g_array_unref(transceivers);

  g_signal_connect(parts.webrtc, "on-ice-candidate",
                   G_CALLBACK(+[](GstElement*, guint mline, gchar* candidate, GstWebrtcSession* self) {
                     std::lock_guard<std::mutex> guard(self->parts_->candidates_lock);
                     self->parts_->candidates.emplace_back(mline, candidate != nullptr ? candidate : "");
                   }),
                   this);
  g_signal_connect(parts.webrtc, "notify::ice-gathering-state",
                   G_CALLBACK(+[](GstElement*, GParamSpec*, GstWebrtcSession* self) {
                     std::lock_guard<std::mutex> guard(self->parts_->candidates_lock);
                     self->parts_->gathered.notify_all();
                   }),
                   this);
  g_signal_connect(parts.webrtc, "notify::connection-state",
                   G_CALLBACK(+[](GstElement* webrtc, GParamSpec*, GstWebrtcSession* self) {
                     GstWebRTCPeerConnectionState state = GST_WEBRTC_PEER_CONNECTION_STATE_NEW;
                     g_object_get(webrtc, "connection-state", &state, nullptr);
                     self->parts_->connection_state = state;
                     self->Log(kLogInfo, "peer connection state " + std::to_string(state));
                     self->callbacks_.connection_state(state);
                   }),
                   this);
  GstBus* bus = gst_element_get_bus(parts.pipeline);
  // Every message is handled here and dropped: a dropped message is the
  // handler's to free, and each one holds its element, so one left behind
  // keeps the whole pipeline (its sockets, its ICE agent's thread) alive.
  gst_bus_set_sync_handler(
      bus,
      [](GstBus*, GstMessage* message, gpointer data) -> GstBusSyncReply {
        static_cast<GstWebrtcSession*>(data)->OnBusMessage(*message);
        gst_message_unref(message);
        return GST_BUS_DROP;
      },
      this, nullptr);
  gst_object_unref(bus);
}

void GstWebrtcSession::OnBusMessage(GstMessage& message) {
  if (GST_MESSAGE_TYPE(&message) == GST_MESSAGE_LATENCY) {
    // Elements added during negotiation change the latency; without a new
    // figure the RTP session cannot place its packets in time. The query may
    // not run on the posting streaming thread.
    gst_element_call_async(
        parts_->pipeline, [](GstElement* pipeline, gpointer) { gst_bin_recalculate_latency(GST_BIN(pipeline)); },
        nullptr, nullptr);
    return;
  }
  const bool error = GST_MESSAGE_TYPE(&message) == GST_MESSAGE_ERROR;
  if (!error && GST_MESSAGE_TYPE(&message) != GST_MESSAGE_WARNING) return;
  GError* detail = nullptr;
  gchar* debug = nullptr;
  if (error) {
    gst_message_parse_error(&message, &detail, &debug);
  } else {
    gst_message_parse_warning(&message, &detail, &debug);
  }
  const std::string text =
      std::string(GST_OBJECT_NAME(GST_MESSAGE_SRC(&message))) + ": " + (detail != nullptr ? detail->message : "unknown");
  const std::string why = debug != nullptr ? debug : "";
  if (detail != nullptr) g_error_free(detail);
  g_free(debug);
  Log(error ? kLogError : kLogWarning, text);
  if (error && IsFactory(GST_MESSAGE_SRC(&message), "sctpenc")) OnChannelTransportError(why);
  if (error && callbacks_.error) callbacks_.error(kErrorPipeline, text);
}

std::optional<std::string> GstWebrtcSession::CreateOffer() {
  Parts& parts = *parts_;
  GstWebRTCSessionDescription* offer = nullptr;
  {
    PromiseWait created;
    g_signal_emit_by_name(parts.webrtc, "create-offer", nullptr, created.promise);
    const GstStructure* reply = created.Reply(settings_.signaling_limit);
    if (reply == nullptr || !gst_structure_get(reply, "offer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &offer, nullptr)) {
      Log(kLogError, "offer cannot be created");
      return std::nullopt;
    }
  }
  OfferRetransmissionForEveryVideoCodec(*offer->sdp);
  AnnounceMaxMessageSize(*offer->sdp);
  NameTheStreamFormats(*offer->sdp, settings_.h264_format, settings_.h265_format);
  {
    PromiseWait set;
    g_signal_emit_by_name(parts.webrtc, "set-local-description", offer, set.promise);
    set.Reply(settings_.signaling_limit);
  }
  {
    std::unique_lock<std::mutex> guard(parts.candidates_lock);
    const bool complete = parts.gathered.wait_for(guard, settings_.signaling_limit, [&parts] {
      GstWebRTCICEGatheringState state = GST_WEBRTC_ICE_GATHERING_STATE_NEW;
      g_object_get(parts.webrtc, "ice-gathering-state", &state, nullptr);
      return state == GST_WEBRTC_ICE_GATHERING_STATE_COMPLETE;
    });
    if (!complete) Log(kLogWarning, "ICE gathering not complete, offering the candidates found so far");
    // The answer comes back without trickle: the offer carries every candidate.
    for (const auto& [mline, candidate] : parts.candidates) {
      if (mline >= gst_sdp_message_medias_len(offer->sdp) || candidate.rfind("candidate:", 0) != 0) continue;
      GstSDPMedia* media = const_cast<GstSDPMedia*>(gst_sdp_message_get_media(offer->sdp, mline));
      gst_sdp_media_add_attribute(media, "candidate", candidate.c_str() + std::strlen("candidate:"));
    }
    for (guint m = 0; m < gst_sdp_message_medias_len(offer->sdp); ++m) {
      GstSDPMedia* media = const_cast<GstSDPMedia*>(gst_sdp_message_get_media(offer->sdp, m));
      if (!settings_.nat_address.empty() && settings_.nat_port > 0 && m == 0) {
        // A one-to-one NAT forwards its public port to the fixed local port.
        const std::string mapped = "nat 1 UDP 2130706431 " + settings_.nat_address + " " +
                                   std::to_string(settings_.nat_port) + " typ host";
        gst_sdp_media_add_attribute(media, "candidate", mapped.c_str());
      }
      gst_sdp_media_add_attribute(media, "end-of-candidates", nullptr);
    }
    Log(kLogInfo, "offer made with " + std::to_string(parts.candidates.size()) + " ICE candidates");
  }
  // Neither side trickles: the offer carries every candidate and the answer
  // is taken with its own.
  RemoveTrickle(*offer->sdp);
  gchar* text = gst_sdp_message_as_text(offer->sdp);
  offer_ = text != nullptr ? text : "";
  g_free(text);
  gst_webrtc_session_description_free(offer);
  return offer_;
}

void GstWebrtcSession::RefuseAnswer(const std::string& why) const {
  const std::string text = "answer refused: " + why;
  Log(kLogError, text);
  if (callbacks_.error) callbacks_.error(kErrorAnswer, text);
}

std::optional<std::int32_t> GstWebrtcSession::SetAnswer(const std::string& text) {
  if (const char* why = NotADescription(text)) {
    RefuseAnswer(why);
    return std::nullopt;
  }
  GstSDPMessage* sdp = nullptr;
  gst_sdp_message_new(&sdp);
  if (gst_sdp_message_parse_buffer(reinterpret_cast<const guint8*>(text.data()), static_cast<guint>(text.size()),
                                   sdp) != GST_SDP_OK ||
      gst_sdp_message_medias_len(sdp) == 0) {
    gst_sdp_message_free(sdp);
    RefuseAnswer("it is not a session description");
    return std::nullopt;
  }
  // The stream is its picture: an answer without one of the offer's video
  // codecs is refused before it is applied, so that no peer connection comes
  // up for a player who was told the session failed. (Sound and data are
  // bundled behind the video section and could not run without it anyway.)
  const AnswerVideo video = AnswerVideoCodec(*sdp);
  if (video.codec == 0) {
    gst_sdp_message_free(sdp);
    RefuseAnswer(video.missing);
    return std::nullopt;
  }
  const int playout_delay_id = settings_.playout_delay ? PlayoutDelayIdOf(*sdp).value_or(0) : 0;
  GstWebRTCSessionDescription* answer = gst_webrtc_session_description_new(GST_WEBRTC_SDP_TYPE_ANSWER, sdp);
  PromiseWait set;
  g_signal_emit_by_name(parts_->webrtc, "set-remote-description", answer, set.promise);
  const GstStructure* reply = set.Reply(settings_.signaling_limit);
  gst_webrtc_session_description_free(answer);
  if (reply != nullptr && gst_structure_has_field(reply, "error")) {
    GError* error = nullptr;
    gst_structure_get(reply, "error", G_TYPE_ERROR, &error, nullptr);
    RefuseAnswer(error != nullptr ? error->message : "unknown");
    if (error != nullptr) g_error_free(error);
    return std::nullopt;
  }
  SelectVideo(video.codec);
  NotePeerMaxMessage();
  parts_->playout_delay_id->store(playout_delay_id);
  Log(kLogInfo, playout_delay_id != 0 ? "video packets ask for no playout delay, extension id " +
                                            std::to_string(playout_delay_id)
                                      : std::string("the answer takes no playout-delay extension"));
  return video.codec;
}

// webrtcbin has read the peer's a=max-message-size into the SCTP transport.
void GstWebrtcSession::NotePeerMaxMessage() {
  GObject* sctp = nullptr;
  g_object_get(parts_->webrtc, "sctp-transport", &sctp, nullptr);
  if (sctp == nullptr) return;
  GParamSpec* property = g_object_class_find_property(G_OBJECT_GET_CLASS(sctp), "max-message-size");
  if (property != nullptr && property->value_type == G_TYPE_UINT64) {
    guint64 size = 0;
    g_object_get(sctp, "max-message-size", &size, nullptr);
    parts_->peer_max_message = size;
    Log(kLogInfo, "the peer takes data channel messages of up to " + std::to_string(size) + " bytes");
  }
  g_object_unref(sctp);
}

bool GstWebrtcSession::Connected() const {
  return parts_->connection_state == GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED;
}

SessionResult GstWebrtcSession::PushVideo(const MediaFrame& frame, std::uint32_t filler_bytes) {
  // Frames of a codec the peer did not choose cannot be carried.
  if (frame.data == nullptr || frame.size == 0 || frame.codec != parts_->video_codec) return SessionResult::kFailed;
  if (!Connected()) {
    parts_->video_started = false;
    return SessionResult::kOk;
  }
  // Frames before the first key frame are accepted and dropped: the
  // connection's key-frame request brings one.
  if (!parts_->video_started) {
    if (frame.frame_type != kFrameKey) return SessionResult::kOk;
    parts_->video_started = true;
  }
  // The encoder's trailer ends its H.264 frames inside the agent; on the
  // wire it would be a NAL unit of a reserved type that strict receivers
  // refuse, and with it the whole picture.
  const std::size_t size =
      frame.codec == kCodecH264 ? SizeWithoutEncoderTrailer(frame.data, frame.size) : std::size_t{frame.size};
  if (size == 0) return SessionResult::kOk;
  GstBuffer* buffer = nullptr;
  if (filler_bytes > 0) {
    const std::vector<std::uint8_t> padded = WithFiller(frame.codec, frame.data, size, filler_bytes);
    buffer = gst_buffer_new_memdup(padded.data(), padded.size());
  } else {
    buffer = gst_buffer_new_memdup(frame.data, size);
  }
  if (frame.frame_type != kFrameKey) gst_buffer_set_flags(buffer, GST_BUFFER_FLAG_DELTA_UNIT);
  send_delay_.HandedOver(g_get_monotonic_time());
  GstAppSrc* src = GST_APP_SRC(parts_->video_src[frame.codec == kCodecH265 ? 1 : 0]);
  return gst_app_src_push_buffer(src, buffer) == GST_FLOW_OK ? SessionResult::kOk : SessionResult::kFailed;
}

SessionResult GstWebrtcSession::PushAudio(const MediaFrame& frame) {
  // Whole stereo 16-bit sample groups only.
  constexpr std::uint32_t kSampleBytes = 4;
  if (frame.data == nullptr || frame.size == 0 || frame.size % kSampleBytes != 0) return SessionResult::kFailed;
  if (!Connected()) {
    // The next peer's sound starts afresh.
    sound_clock_.Reset();
    return SessionResult::kOk;
  }
  const std::int64_t samples = frame.size / kSampleBytes;
  const SampleClock::Stamp stamp = sound_clock_.Next(RunningTimeNs(), samples);
  if (stamp.gap_ns) {
    Log(kLogWarning, "sound resynchronised after a gap of " + std::to_string(*stamp.gap_ns / 1000000) +
                         " ms in capture");
  }
  GstBuffer* buffer = gst_buffer_new_memdup(frame.data, frame.size);
  GST_BUFFER_PTS(buffer) = static_cast<GstClockTime>(std::max<std::int64_t>(stamp.pts_ns, 0));
  GST_BUFFER_DURATION(buffer) = gst_util_uint64_scale_int(static_cast<guint64>(samples), GST_SECOND, kSoundRate);
  if (stamp.gap_ns) gst_buffer_set_flags(buffer, GST_BUFFER_FLAG_DISCONT);
  return gst_app_src_push_buffer(GST_APP_SRC(parts_->audio_src), buffer) == GST_FLOW_OK ? SessionResult::kOk
                                                                                       : SessionResult::kFailed;
}

// The pipeline's running time now, as the appsrc would stamp it.
std::int64_t GstWebrtcSession::RunningTimeNs() const {
  GstClock* clock = gst_element_get_clock(parts_->pipeline);
  if (clock == nullptr) return 0;
  const GstClockTime now = gst_clock_get_time(clock);
  gst_object_unref(clock);
  const GstClockTime base = gst_element_get_base_time(parts_->pipeline);
  return now > base ? static_cast<std::int64_t>(now - base) : 0;
}

// Each message is counted against the channel's budget until the peer
// acknowledges it; one that would take the channel over its bound closes
// the channel. A message the peer would not take is not sent (webrtcbin would
// close the channel for it), and neither is a text: webrtcbin copies a
// text out of reach of the count, and the channel carries binary messages.
SessionResult GstWebrtcSession::SendMessage(const DataChannelMessage& message) {
  Parts& parts = *parts_;
  if (!parts.channel_open || (message.data == nullptr && message.size > 0)) return SessionResult::kFailed;
  if (!message.binary) return RefuseUnsent("a text message of " + std::to_string(message.size) + " bytes is not sent: "
                                           "the data channel carries binary messages");
  const std::uint64_t peer_max = parts.peer_max_message;
  if (peer_max != 0 && message.size > peer_max) {
    return RefuseUnsent("data channel message of " + std::to_string(message.size) +
                        " bytes not sent: over the peer's maximum of " + std::to_string(peer_max) + " bytes");
  }
  if (message.size == 0) {
    // webrtcbin sends an empty message as such, holding no bytes of it.
    g_signal_emit_by_name(parts.channel, "send-data", nullptr);
    return SessionResult::kOk;
  }
  const std::size_t charge = DataChannelSendBudget::ChargeOf(message.size);
  if (parts.budgeted && !parts.send_budget->Charge(charge)) {
    OnSendOverrun(charge);
    return SessionResult::kFailed;
  }
  if (parts.budgeted) parts.sent->HandedOver(charge);
  GBytes* bytes = g_bytes_new(message.data, message.size);
  g_signal_emit_by_name(parts.channel, "send-data", bytes);
  g_bytes_unref(bytes);
  return SessionResult::kOk;
}

SessionResult GstWebrtcSession::RefuseUnsent(const std::string& why) {
  if (const auto count = parts_->unsent_pace.Admit(MonotonicMs())) Log(kLogWarning, why + HeldBack(*count));
  return SessionResult::kFailed;
}

// A peer that does not read leaves every reply with the engine: the channel
// is closed once, and what it holds drains if the peer reads again.
void GstWebrtcSession::OnSendOverrun(std::size_t asked) {
  const DataChannelSendBudget& budget = *parts_->send_budget;
  if (!parts_->send_budget->MarkOverrun()) return;
  if (const auto count = parts_->overrun_pace.Admit(MonotonicMs())) {
    Log(kLogError, "data channel send queue overrun: " + std::to_string(budget.Held()) + " bytes held for sending (" +
                       std::to_string(budget.Messages()) + " messages), " + std::to_string(asked) +
                       " more asked; bound " + std::to_string(budget.bound()) +
                       " bytes; the data channel is closed" + HeldBack(*count));
  }
  gst_webrtc_data_channel_close(parts_->channel);
}

std::optional<SessionStatistics> GstWebrtcSession::Statistics(std::int64_t now_ms, std::int64_t bwe_bps) {
  if (!Connected()) return std::nullopt;
  PromiseWait asked;
  g_signal_emit_by_name(parts_->webrtc, "get-stats", nullptr, asked.promise);
  const GstStructure* reply = asked.Reply(kStatsLimit);
  if (reply == nullptr) return std::nullopt;
  SendFigures send;
  send.bwe_bps = bwe_bps;
  send.sender_delay_ms = send_delay_.TakeMeanMs();
  SessionStatistics statistics;
  statistics.json = stats_.Convert(*reply, now_ms, send);
  statistics.video = stats_.Video();
  return statistics;
}

}  // namespace jq
