// A plain WebRTC sender made only of GStreamer's own elements, the yardstick
// for the agent's CPU budget (bench/cpu_budget.py):
//
//   ximagesrc use-damage=false show-pointer=false ! video/x-raw,framerate=F/1 ! videoconvert
//     ! x264enc speed-preset=ultrafast tune=zerolatency bitrate=B [threads=T]
//     ! rtph264pay config-interval=-1 ! webrtcbin
//
// It captures the X display it is given, whole pictures at the frame rate,
// and sends them to one browser, ICE on one local address only (loopback by
// default). The pointer is left out, as the agent leaves it to the players'
// clients (--show-pointer 1 draws it). With --sound-device it sends the
// sound of that PulseAudio source too, the plain way (the yardstick for the
// agent's sound, bench/sound_figures.py):
//
//   pulsesrc device=D ! opusenc ! rtpopuspay ! webrtcbin
//
// Its driver does the signalling over JSON lines: the sender writes
// {"event":"offer","sdp":...} on standard output once ICE has gathered (the
// candidates are in the offer, so no trickle is needed), reads
// {"cmd":"answer","sdp":...} and {"cmd":"quit"} on standard input, writes
// {"event":"connected"} once the peer connection is up, and at the end
// {"event":"done","encoded":N} with the number of pictures x264 gave.
// It ends on "quit", at the end of its input, on a pipeline error, or after
// --limit-s seconds in any case.
//
//   gst_webrtc_sender --display :N [--bitrate KBIT/S] [--threads N] [--fps N]
//                     [--show-pointer 0|1] [--ice-address A] [--limit-s N]
//                     [--sound-device SOURCE]
#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#include <gst/webrtc/webrtc.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace {

struct Options {
  std::string display;
  int bitrate_kbps = 6000;
  int threads = 0;  // 0: x264 chooses
  int fps = 60;
  bool show_pointer = false;
  std::string ice_address = "127.0.0.1";
  int limit_s = 600;
  std::string sound_device;  // empty: no sound
};

std::optional<Options> ParseOptions(int argc, char** argv) {
  Options options;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string name = argv[i];
    const char* value = argv[i + 1];
    if (name == "--display") {
      options.display = value;
    } else if (name == "--bitrate") {
      options.bitrate_kbps = std::atoi(value);
    } else if (name == "--threads") {
      options.threads = std::atoi(value);
    } else if (name == "--fps") {
      options.fps = std::atoi(value);
    } else if (name == "--show-pointer") {
      options.show_pointer = std::atoi(value) != 0;
    } else if (name == "--ice-address") {
      options.ice_address = value;
    } else if (name == "--limit-s") {
      options.limit_s = std::atoi(value);
    } else if (name == "--sound-device") {
      options.sound_device = value;
    } else {
      return std::nullopt;
    }
  }
  if (options.display.empty() || options.bitrate_kbps <= 0 || options.threads < 0 || options.fps <= 0 ||
      options.limit_s <= 0) {
    return std::nullopt;
  }
  return options;
}

std::string PipelineText(const Options& options) {
  std::string text = "ximagesrc display-name=" + options.display +
                     " use-damage=false show-pointer=" + (options.show_pointer ? "true" : "false") +
                     " ! video/x-raw,framerate=" + std::to_string(options.fps) +
                     "/1 ! videoconvert ! x264enc name=encoder speed-preset=ultrafast tune=zerolatency bitrate=" +
                     std::to_string(options.bitrate_kbps);
  if (options.threads > 0) text += " threads=" + std::to_string(options.threads);
  text += " ! rtph264pay config-interval=-1 pt=96 ! application/x-rtp,media=video,encoding-name=H264,payload=96"
          " ! webrtcbin name=webrtc bundle-policy=max-bundle";
  if (!options.sound_device.empty()) {
    text += " pulsesrc device=" + options.sound_device +
            " ! opusenc ! rtpopuspay pt=111 ! application/x-rtp,media=audio,encoding-name=OPUS,payload=111 ! webrtc.";
  }
  return text;
}

// One JSON line on standard output; any thread.
void Emit(const nlohmann::json& line) {
  static std::mutex lock;
  std::lock_guard<std::mutex> guard(lock);
  std::fputs((line.dump() + "\n").c_str(), stdout);
  std::fflush(stdout);
}

// The browser only receives: the one transceiver sends.
void MakeSendOnly(GstElement& webrtc) {
  GArray* transceivers = nullptr;
  g_signal_emit_by_name(&webrtc, "get-transceivers", &transceivers);
  for (guint i = 0; transceivers != nullptr && i < transceivers->len; ++i) {
    g_object_set(g_array_index(transceivers, GstWebRTCRTPTransceiver*, i), "direction",
                 GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDONLY, nullptr);
  }
  if (transceivers != nullptr) g_array_unref(transceivers);
}

class Sender {
 public:
  explicit Sender(Options options) : options_(std::move(options)) {}
  ~Sender();
  Sender(const Sender&) = delete;
  Sender& operator=(const Sender&) = delete;

  // Runs until the end; the exit status.
  int Run();

 private:
  bool Build();
  void Connect();
  void OnOfferCreated(GstPromise* promise);
  void OfferWhenGathered();
  void SetAnswer(const std::string& text);
  bool OnCommandLine();
  bool OnBusMessage(GstMessage* message);
  void Fail(const std::string& text);

  const Options options_;
  GMainLoop* loop_ = nullptr;
  GstElement* pipeline_ = nullptr;
  GstElement* webrtc_ = nullptr;
  GIOChannel* commands_ = nullptr;
  std::atomic<std::uint64_t> encoded_{0};  // pictures out of x264, counted on its streaming thread
  int status_ = 0;                         // only the main loop's thread

  std::mutex lock_;
  std::string offer_;                                         // guarded by lock_
  std::vector<std::pair<guint, std::string>> candidates_;  // guarded by lock_
  bool offered_ = false;                                      // guarded by lock_
};

Sender::~Sender() {
  if (pipeline_ != nullptr) {
    gst_element_set_state(pipeline_, GST_STATE_NULL);
    gst_object_unref(webrtc_);
    gst_object_unref(pipeline_);
  }
  if (commands_ != nullptr) g_io_channel_unref(commands_);
  if (loop_ != nullptr) g_main_loop_unref(loop_);
}

int Sender::Run() {
  loop_ = g_main_loop_new(nullptr, FALSE);
  if (!Build()) return 1;
  Connect();
  if (gst_element_set_state(pipeline_, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
    Emit({{"event", "error"}, {"text", "the pipeline does not start"}});
    return 1;
  }
  g_timeout_add_seconds(
      static_cast<guint>(options_.limit_s),
      [](gpointer data) -> gboolean {
        static_cast<Sender*>(data)->Fail("time limit reached");
        return G_SOURCE_REMOVE;
      },
      this);
  g_main_loop_run(loop_);
  gst_element_set_state(pipeline_, GST_STATE_NULL);
  Emit({{"event", "done"}, {"encoded", encoded_.load()}});
  return status_;
}

bool Sender::Build() {
  GError* error = nullptr;
  pipeline_ = gst_parse_launch(PipelineText(options_).c_str(), &error);
  if (pipeline_ == nullptr || error != nullptr) {
    Emit({{"event", "error"}, {"text", std::string("pipeline: ") + (error != nullptr ? error->message : "?")}});
    if (error != nullptr) g_error_free(error);
    return false;
  }
  webrtc_ = gst_bin_get_by_name(GST_BIN(pipeline_), "webrtc");
  MakeSendOnly(*webrtc_);
  GstElement* encoder = gst_bin_get_by_name(GST_BIN(pipeline_), "encoder");
  GstPad* encoded = gst_element_get_static_pad(encoder, "src");
  gst_pad_add_probe(
      encoded, GST_PAD_PROBE_TYPE_BUFFER,
      [](GstPad*, GstPadProbeInfo*, gpointer data) -> GstPadProbeReturn {
        ++static_cast<Sender*>(data)->encoded_;
        return GST_PAD_PROBE_OK;
      },
      this, nullptr);
  gst_object_unref(encoded);
  gst_object_unref(encoder);
  // ICE gathers on the one address the browser reaches us on.
  GObject* ice = nullptr;
  g_object_get(webrtc_, "ice-agent", &ice, nullptr);
  gboolean added = FALSE;
  if (ice != nullptr) {
    g_signal_emit_by_name(ice, "add-local-ip-address", options_.ice_address.c_str(), &added);
    g_object_unref(ice);
  }
  if (!added) {
    Emit({{"event", "error"}, {"text", "ICE cannot use the address " + options_.ice_address}});
    return false;
  }
  return true;
}

void Sender::Connect() {
  g_signal_connect(webrtc_, "on-negotiation-needed", G_CALLBACK(+[](GstElement* webrtc, Sender* self) {
                     GstPromise* promise = gst_promise_new_with_change_func(
                         [](GstPromise* done, gpointer data) { static_cast<Sender*>(data)->OnOfferCreated(done); },
                         self, nullptr);
                     g_signal_emit_by_name(webrtc, "create-offer", nullptr, promise);
                   }),
                   this);
  g_signal_connect(webrtc_, "on-ice-candidate",
                   G_CALLBACK(+[](GstElement*, guint mline, gchar* candidate, Sender* self) {
                     std::lock_guard<std::mutex> guard(self->lock_);
                     self->candidates_.emplace_back(mline, candidate != nullptr ? candidate : "");
                   }),
                   this);
  g_signal_connect(webrtc_, "notify::ice-gathering-state",
                   G_CALLBACK(+[](GstElement*, GParamSpec*, Sender* self) { self->OfferWhenGathered(); }), this);
  g_signal_connect(webrtc_, "notify::connection-state", G_CALLBACK(+[](GstElement* webrtc, GParamSpec*, Sender*) {
                     GstWebRTCPeerConnectionState state = GST_WEBRTC_PEER_CONNECTION_STATE_NEW;
                     g_object_get(webrtc, "connection-state", &state, nullptr);
                     if (state == GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED) Emit({{"event", "connected"}});
                   }),
                   this);
  GstBus* bus = gst_element_get_bus(pipeline_);
  gst_bus_add_watch(
      bus,
      [](GstBus*, GstMessage* message, gpointer data) -> gboolean {
        return static_cast<Sender*>(data)->OnBusMessage(message) ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
      },
      this);
  gst_object_unref(bus);
  commands_ = g_io_channel_unix_new(0);
  g_io_add_watch(
      commands_, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR),
      [](GIOChannel*, GIOCondition, gpointer data) -> gboolean {
        return static_cast<Sender*>(data)->OnCommandLine() ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
      },
      this);
}

void Sender::OnOfferCreated(GstPromise* promise) {
  GstWebRTCSessionDescription* offer = nullptr;
  const GstStructure* reply = gst_promise_wait(promise) == GST_PROMISE_RESULT_REPLIED
                                  ? gst_promise_get_reply(promise)
                                  : nullptr;
  if (reply != nullptr) gst_structure_get(reply, "offer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &offer, nullptr);
  gst_promise_unref(promise);
  if (offer == nullptr) {
    Fail("no offer");
    return;
  }
  g_signal_emit_by_name(webrtc_, "set-local-description", offer, nullptr);
  gchar* text = gst_sdp_message_as_text(offer->sdp);
  {
    std::lock_guard<std::mutex> guard(lock_);
    offer_ = text != nullptr ? text : "";
  }
  g_free(text);
  gst_webrtc_session_description_free(offer);
  OfferWhenGathered();
}

// Once the offer is made and ICE has gathered: the offer with every
// candidate in it, written once.
void Sender::OfferWhenGathered() {
  GstWebRTCICEGatheringState state = GST_WEBRTC_ICE_GATHERING_STATE_NEW;
  g_object_get(webrtc_, "ice-gathering-state", &state, nullptr);
  std::lock_guard<std::mutex> guard(lock_);
  if (offered_ || offer_.empty() || state != GST_WEBRTC_ICE_GATHERING_STATE_COMPLETE) return;
  offered_ = true;
  GstSDPMessage* sdp = nullptr;
  if (gst_sdp_message_new_from_text(offer_.c_str(), &sdp) != GST_SDP_OK) return;
  for (const auto& [mline, candidate] : candidates_) {
    if (mline >= gst_sdp_message_medias_len(sdp) || candidate.rfind("candidate:", 0) != 0) continue;
    auto* media = const_cast<GstSDPMedia*>(gst_sdp_message_get_media(sdp, mline));
    gst_sdp_media_add_attribute(media, "candidate", candidate.c_str() + std::strlen("candidate:"));
  }
  gchar* text = gst_sdp_message_as_text(sdp);
  Emit({{"event", "offer"}, {"sdp", text != nullptr ? text : ""}, {"candidates", candidates_.size()}});
  g_free(text);
  gst_sdp_message_free(sdp);
}

void Sender::SetAnswer(const std::string& text) {
  GstSDPMessage* sdp = nullptr;
  if (gst_sdp_message_new_from_text(text.c_str(), &sdp) != GST_SDP_OK) {
    Fail("the answer is not a session description");
    return;
  }
  GstWebRTCSessionDescription* answer = gst_webrtc_session_description_new(GST_WEBRTC_SDP_TYPE_ANSWER, sdp);
  g_signal_emit_by_name(webrtc_, "set-remote-description", answer, nullptr);
  gst_webrtc_session_description_free(answer);
}

// One line from the driver; false once its input is over.
bool Sender::OnCommandLine() {
  gchar* line = nullptr;
  gsize length = 0;
  const GIOStatus status = g_io_channel_read_line(commands_, &line, &length, nullptr, nullptr);
  if (status == G_IO_STATUS_AGAIN) return true;
  if (status != G_IO_STATUS_NORMAL) {
    g_main_loop_quit(loop_);
    return false;
  }
  const nlohmann::json command = nlohmann::json::parse(std::string(line, length), nullptr, false);
  g_free(line);
  const std::string name = command.is_object() ? command.value("cmd", "") : "";
  if (name == "answer") SetAnswer(command.value("sdp", ""));
  if (name == "quit") {
    g_main_loop_quit(loop_);
    return false;
  }
  return true;
}

bool Sender::OnBusMessage(GstMessage* message) {
  switch (GST_MESSAGE_TYPE(message)) {
    case GST_MESSAGE_LATENCY:
      // webrtcbin adds elements as it negotiates; the new latency must reach
      // the pipeline or the RTP session holds packets back.
      gst_bin_recalculate_latency(GST_BIN(pipeline_));
      return true;
    case GST_MESSAGE_ERROR: {
      GError* error = nullptr;
      gst_message_parse_error(message, &error, nullptr);
      Fail(std::string(GST_OBJECT_NAME(GST_MESSAGE_SRC(message))) + ": " + (error != nullptr ? error->message : "?"));
      if (error != nullptr) g_error_free(error);
      return false;
    }
    default:
      return true;
  }
}

void Sender::Fail(const std::string& text) {
  Emit({{"event", "error"}, {"text", text}});
  // The flag and the quit belong to the main loop's thread.
  g_main_context_invoke(
      nullptr,
      [](gpointer data) -> gboolean {
        auto* self = static_cast<Sender*>(data);
        self->status_ = 1;
        g_main_loop_quit(self->loop_);
        return G_SOURCE_REMOVE;
      },
      this);
}

}  // namespace

int main(int argc, char** argv) {
  gst_init(&argc, &argv);
  const std::optional<Options> options = ParseOptions(argc, argv);
  if (!options) {
    std::fprintf(stderr,
                 "usage: %s --display :N [--bitrate KBIT/S] [--threads N] [--fps N] [--show-pointer 0|1] "
                 "[--ice-address A] [--limit-s N] [--sound-device SOURCE]\n",
                 argv[0]);
    return 2;
  }
  Sender sender(*options);
  return sender.Run();
}
