// The engine side of the browser test: loads an RTC engine library, makes
// H.264 frames of a test pattern, answers the driver's JSON commands on
// standard input ({"cmd":"offer"}, {"cmd":"answer","sdp":...},
// {"cmd":"quit"}) and writes every engine event as one JSON line on standard
// output. Once the peer is connected it streams the frames at the chosen
// rate (one key frame per cycle, and again whenever the engine raises a key
// frame request), a tone as audio, and echoes every data-channel message.
// The engine offers H.264 first, or HEVC first when asked (the browser then
// still answers H.264, a codec that is not the offer's first).
#include <gst/app/gstappsink.h>
#include <gst/gst.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <iostream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "libs/rtc_engine/RtcEngine.h"
#include "platform/shared_library.h"

namespace {

using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;

// Run's command loop and the engine's callbacks both report through Emit, so the lock keeps one
// JSON object per line whichever thread calls.
std::mutex output_lock;

void Emit(const Json& line) {
  std::lock_guard<std::mutex> guard(output_lock);
  // dump() escapes the line breaks inside strings, so a multi-line SDP still takes one output
  // line; std::endl flushes, so that a driver waiting on a pipe sees the event at once.
  std::cout << line.dump() << std::endl;
}

// One encoded access unit in byte-stream form, the amount that a single SendVideo call takes.
struct Frame {
  std::vector<std::uint8_t> bytes;
  bool key = false;
};

// videotestsrc ! x264enc into memory, before any timing starts.
std::vector<Frame> MakeFrames(int count, int width, int height, int fps) {
  // key-int-max equals the frame count, so the interval alone forces no second key frame within
  // the clip. sync=false lets the sink deliver as fast as x264 encodes instead of in real time.
  const std::string description =
      "videotestsrc num-buffers=" + std::to_string(count) + " pattern=smpte ! video/x-raw,format=I420,width=" +
      std::to_string(width) + ",height=" + std::to_string(height) + ",framerate=" + std::to_string(fps) +
      "/1 ! x264enc tune=zerolatency speed-preset=ultrafast bitrate=4000 key-int-max=" + std::to_string(count) +
      " ! video/x-h264,stream-format=byte-stream,alignment=au,profile=constrained-baseline ! appsink name=sink sync=false";
  GError* error = nullptr;
  GstElement* pipeline = gst_parse_launch(description.c_str(), &error);
  std::vector<Frame> frames;
  if (pipeline == nullptr) {
    Emit({{"event", "error"}, {"text", error != nullptr ? error->message : "no pipeline"}});
    return frames;
  }
  GstElement* sink = gst_bin_get_by_name(GST_BIN(pipeline), "sink");
  gst_element_set_state(pipeline, GST_STATE_PLAYING);
  // Blocks until the next sample and returns null at end of stream, which num-buffers brings about
  // after the requested count.
  while (GstSample* sample = gst_app_sink_pull_sample(GST_APP_SINK(sink))) {
    GstBuffer* buffer = gst_sample_get_buffer(sample);
    GstMapInfo map;
    if (gst_buffer_map(buffer, &map, GST_MAP_READ)) {
      // The mapped memory is valid only until the unmap, hence the copy. GStreamer marks frames
      // that depend on others as delta units, so a missing flag means a key frame.
      frames.push_back({std::vector<std::uint8_t>(map.data, map.data + map.size),
                        !GST_BUFFER_FLAG_IS_SET(buffer, GST_BUFFER_FLAG_DELTA_UNIT)});
      gst_buffer_unmap(buffer, &map);
    }
    gst_sample_unref(sample);
  }
  // The pipeline has to reach the NULL state before its last reference goes; the sink carries a
  // reference of its own from the lookup by name.
  gst_element_set_state(pipeline, GST_STATE_NULL);
  gst_object_unref(sink);
  gst_object_unref(pipeline);
  return frames;
}

class Harness final : public jq::IRtcEngineEventHandler, public jq::ILogger {
 public:
  Harness(jq::IRtcEngine& engine, std::vector<Frame> frames, int fps)
      : engine_(engine), frames_(std::move(frames)), fps_(fps) {}

  ~Harness() override { StopStreaming(); }

  void OnConnectionStateChange(std::int32_t state) override {
    Emit({{"event", "connection"}, {"state", state}});
    if (state == jq::kConnectionConnected) StartStreaming();
  }
  void OnSelectEncoder(std::int32_t codec) override { Emit({{"event", "select-encoder"}, {"codec", codec}}); }
  void OnRequireIdr() override {
    // A counter rather than a flag: Stream compares it with the last value it saw, so several
    // requests between two ticks cause a single restart.
    idr_requests_++;
    Emit({{"event", "require-idr"}});
  }
  void OnDataChannelStateChange(std::int32_t state) override { Emit({{"event", "data-channel"}, {"state", state}}); }
  void OnDataChannelMessage(const jq::DataChannelMessage* message) override {
    const std::string bytes(reinterpret_cast<const char*>(message->data), message->size);
    std::string hex;
    // High nibble first, so byte 0x4f becomes "4f". Hex keeps binary payloads out of the JSON
    // text, where dump() throws on invalid UTF-8; the unsigned type keeps the index within 0 to
    // 15.
    for (const unsigned char byte : bytes) hex += "0123456789abcdef"[byte >> 4] + std::string(1, "0123456789abcdef"[byte & 15]);
    Emit({{"event", "message"}, {"binary", message->binary}, {"size", message->size}, {"hex", hex}});
    jq::DataChannelMessage echo = *message;
    Emit({{"event", "echo"}, {"result", engine_.SendMessage(&echo)}});
  }
  void OnRtcState(const char* json) override {
    Emit({{"event", "stats"}, {"json", Json::parse(json, nullptr, false)}});
  }
  void OnError(std::int32_t code, const char* text) override {
    Emit({{"event", "error"}, {"code", code}, {"text", text}});
  }
  void log(std::int32_t level, const char* text) override {
    Emit({{"event", "log"}, {"level", level}, {"text", text}});
  }

  // Setting stopped_ under the lock keeps a later connected event from starting a new sender. A
  // second call finds nothing to join, so both Run and the destructor may call this.
  void StopStreaming() {
    std::lock_guard<std::mutex> guard(sender_lock_);
    stopped_ = true;
    streaming_ = false;
    if (sender_.joinable()) sender_.join();
  }

  // Meaningful only after StopStreaming, because Stream stores cpu_ms_ as it ends. For example,
  // 300 ms over 600 sent frames gives 500 us per frame; with no frames sent the quotient is
  // replaced by 0.
  Json Figures() const {
    const double cpu_ms = cpu_ms_;
    return {{"frames_sent", frames_sent_.load()},
            {"cpu_ms", cpu_ms},
            {"cpu_us_per_frame", frames_sent_ > 0 ? cpu_ms * 1000.0 / frames_sent_ : 0.0},
            {"idr_requests", idr_requests_.load()}};
  }

 private:
  void StartStreaming() {
    std::lock_guard<std::mutex> guard(sender_lock_);
    // exchange returns the previous value, so a repeated connected state leaves the running sender
    // alone.
    if (streaming_.exchange(true) || stopped_) return;
    sender_ = std::thread([this] { Stream(); });
  }

  // Video at the frame rate, 10 ms tone packets as they fall due; a key
  // frame request restarts the pattern at its key frame.
  void Stream() {
    // Whole microseconds: 60 fps gives 16666. fps must not be zero.
    const auto period = std::chrono::microseconds(1000000 / fps_);
    const auto start = Clock::now();
    // std::clock counts the processor time of the whole process, so work on the engine's own
    // threads is part of the figure as well.
    const std::clock_t cpu_start = std::clock();
    std::size_t next = 0;
    std::int64_t audio_packets = 0;
    int seen_idr = 0;
    std::vector<std::int16_t> tone(480 * 2);
    for (std::int64_t tick = 0; streaming_; ++tick) {
      // Each deadline is computed from the start, not from the previous wake-up, so one late tick
      // does not shift those after it.
      std::this_thread::sleep_until(start + period * tick);
      // A request that arrives between the two reads is served by this same restart. Index 0 is
      // known to be a key frame because Run rejects a clip that starts otherwise.
      if (idr_requests_ != seen_idr) {
        seen_idr = idr_requests_;
        next = 0;
      }
      const Frame& frame = frames_[next % frames_.size()];
      next = (next + 1) % frames_.size();
      jq::MediaFrame video;
      video.codec = jq::kCodecH264;
      video.frame_type = frame.key ? jq::kFrameKey : jq::kFrameDelta;
      video.size = static_cast<std::uint32_t>(frame.bytes.size());
      video.data = frame.bytes.data();
      // Counted in frames, not in a unit of time, and it keeps rising when the pattern wraps or
      // restarts.
      video.timestamp = tick;
      if (engine_.SendVideo(&video) != 0) frames_sent_++;
      // Number of whole 10 ms packets that should be out by now: 35 ms after the start it is 3, so
      // packets 0 to 2 have been sent once the loop ends. A late tick sends several to catch up.
      const auto due = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count() / 10;
      for (; audio_packets < due; ++audio_packets) {
        for (std::size_t i = 0; i < 480; ++i) {
          // The time comes from the running sample number, so the sine continues across packet
          // borders: packet 2 starts at sample 960, which is 0.02 s. Both interleaved channels get
          // the same value.
          const double t = static_cast<double>(audio_packets * 480 + static_cast<std::int64_t>(i)) / 48000.0;
          tone[2 * i] = tone[2 * i + 1] = static_cast<std::int16_t>(3000 * std::sin(2 * M_PI * 440 * t));
        }
        jq::MediaFrame audio;
        audio.size = static_cast<std::uint32_t>(tone.size() * sizeof(std::int16_t));
        audio.data = reinterpret_cast<const std::uint8_t*>(tone.data());
        audio.channels = 2;
        audio.sample_rate = 48000;
        engine_.SendAudio(&audio);
      }
    }
    cpu_ms_ = static_cast<double>(std::clock() - cpu_start) * 1000.0 / CLOCKS_PER_SEC;
  }

  jq::IRtcEngine& engine_;
  const std::vector<Frame> frames_;
  const int fps_;
  // Atomic because the sender polls it without taking sender_lock_.
  std::atomic<bool> streaming_{false};
  std::atomic<int> idr_requests_{0};
  std::atomic<std::int64_t> frames_sent_{0};
  std::atomic<double> cpu_ms_{0};
  std::mutex sender_lock_;
  // Guarded by sender_lock_ and never reset, so a harness that was stopped cannot stream again.
  bool stopped_ = false;
  std::thread sender_;
};

int Run(const std::string& engine_path, int count, int width, int height, int fps, bool hevc_first) {
  // Must outlive the engine, whose code lives in the library; being declared first, it is released
  // last.
  auto library = Zephorama::platform::SharedLibrary::Load(engine_path);
  if (!library) {
    Emit({{"event", "error"}, {"text", "engine library cannot be loaded"}});
    return 2;
  }
  auto create = reinterpret_cast<jq::IRtcEngine* (*)()>(library->Symbol(kRtcCreateExport));
  auto destroy = reinterpret_cast<void (*)(jq::IRtcEngine*)>(library->Symbol(kRtcDestroyExport));
  auto version = reinterpret_cast<const char* (*)()>(library->Symbol(kRtcVersionExport));
  if (create == nullptr || destroy == nullptr || version == nullptr) return 2;
  gst_init(nullptr, nullptr);
  std::vector<Frame> frames = MakeFrames(count, width, height, fps);
  if (frames.empty() || !frames.front().key) {
    Emit({{"event", "error"}, {"text", "no frames made"}});
    return 2;
  }
  jq::IRtcEngine* engine = create();
  int result = 0;
  {
    // The inner scope ends the harness, which holds a reference to the engine, before destroy()
    // runs.
    Harness harness(*engine, std::move(frames), fps);
    const std::int32_t codecs[] = {hevc_first ? jq::kCodecH265 : jq::kCodecH264,
                                   hevc_first ? jq::kCodecH264 : jq::kCodecH265};
    jq::RtcInitConfig config;
    config.event_handler = &harness;
    config.logger = &harness;
    config.cid = 7;
    config.codec_order = codecs;
    config.codec_count = 2;
    // Everything stays on loopback.
    config.rtc_config = "Zeb-IceLocalAddresses/127.0.0.1/Zeb-SignalingLimitMs/60000/";
    const std::int32_t init = engine->Initialize(&config);
    Emit({{"event", "ready"}, {"version", version()}, {"initialize", init}});
    std::string line;
    // If Initialize returns non-zero, no command is read, yet "ready" carries the code and "done"
    // still follows. End of input works like "quit".
    while (init == 0 && std::getline(std::cin, line)) {
      const Json command = Json::parse(line, nullptr, false);
      const std::string name = command.value("cmd", "");
      if (name == "offer") {
        const char* sdp = nullptr;
        // Here non-zero means success, as with SendVideo, whereas Initialize reports success as 0.
        const std::int32_t ok = engine->CreateSdp(jq::kSdpOffer, &sdp);
        Emit({{"event", "offer"}, {"result", ok}, {"sdp", ok != 0 && sdp != nullptr ? sdp : ""}});
      } else if (name == "answer") {
        const std::string sdp = command.value("sdp", "");
        Emit({{"event", "answer-set"}, {"result", engine->SetSdp(jq::kSdpAnswer, sdp.c_str())}});
      } else if (name == "quit") {
        break;
      }
    }
    // The sender is joined before the engine shuts down, so no frame is sent into a stopped engine
    // and the figures below are final.
    harness.StopStreaming();
    engine->StopA();
    engine->StopB();
    engine->Release();
    Emit({{"event", "done"}, {"figures", harness.Figures()}});
    result = init == 0 ? 0 : 1;
  }
  destroy(engine);
  return result;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6 && !(argc == 7 && std::string(argv[6]) == "hevc-first")) {
    std::cerr << "usage: rtc_browser_harness ENGINE FRAMES WIDTH HEIGHT FPS [hevc-first]\n";
    return 2;
  }
  // The check above leaves "hevc-first" as the only possible seventh argument, so the count alone
  // decides. std::stoi throws on text that is not a number.
  return Run(argv[1], std::stoi(argv[2]), std::stoi(argv[3]), std::stoi(argv[4]), std::stoi(argv[5]), argc == 7);
}
