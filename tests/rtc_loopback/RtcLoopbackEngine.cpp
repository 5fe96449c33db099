// The loop-back RTC engine, a library for tests only (never built beside the
// agent; a test loads it by path or installs it beside a copy of the agent):
// it records every call, answers an offer request with a well-formed SDP
// offer, reports the connection and the data channel as up once an answer is
// set, keeps (or echoes) the data-channel messages sent through it and raises
// any event a test asks for. Events always run on the engine's own event
// thread, never inside a call of the agent.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "libs/rtc_engine/RtcEngine.h"
#include "tests/rtc_loopback/RtcLoopbackControl.h"

namespace jq {
namespace {

// Engine objects keep no state of their own: their calls go to one LoopbackState, which all
// engines of the loaded library share with the test's control. Calls are recorded under lock_ and
// may queue events; the event thread takes these one at a time and passes them to the handler
// given at Initialize. A test scripts outcomes, raises events and reads copies of the records
// through the same state. CreateSdp, SetSdp and SendMessage succeed only between a successful
// Initialize and the Release or destroy that detaches the handler.
constexpr const char* kVersion = "rtc-loopback 1.0";

std::string DescribeOffer(std::int64_t session) {
  return "v=0\r\n"
         "o=- " + std::to_string(session) + " 2 IN IP4 127.0.0.1\r\n"
         "s=-\r\n"
         "t=0 0\r\n"
         "a=group:BUNDLE 0 1 2\r\n"
         "m=video 9 UDP/TLS/RTP/SAVPF 96\r\n"
         "c=IN IP4 0.0.0.0\r\n"
         "a=mid:0\r\na=sendonly\r\na=rtpmap:96 H264/90000\r\n"
         "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\n"
         "c=IN IP4 0.0.0.0\r\n"
         "a=mid:1\r\na=sendonly\r\na=rtpmap:111 opus/48000/2\r\n"
         "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n"
         "c=IN IP4 0.0.0.0\r\n"
         "a=mid:2\r\na=sctp-port:5000\r\n";
}

// A deep copy, because the data pointer belongs to the caller. Null data leaves bytes empty.
LoopbackFrame CopyFrame(const MediaFrame& frame) {
  LoopbackFrame copy;
  copy.codec = frame.codec;
  copy.frame_type = frame.frame_type;
  if (frame.data != nullptr) copy.bytes.assign(reinterpret_cast<const char*>(frame.data), frame.size);
  copy.timestamp = frame.timestamp;
  copy.width = frame.width;
  copy.height = frame.height;
  copy.channels = frame.channels;
  copy.sample_groups = frame.sample_groups;
  copy.sample_rate = frame.sample_rate;
  return copy;
}

// Building a std::string from a null pointer is undefined, so null becomes an empty text.
std::string Text(const char* text) { return text != nullptr ? text : ""; }

// Everything the engine and the control share; one per loaded library.
class LoopbackState final : public ILoopbackControl {
 public:
  LoopbackState() : thread_([this] { EventLoop(); }) {}
  // Joins the event thread before the members it uses go away. Events still queued are dropped,
  // because the loop checks ending_ before it takes one.
  ~LoopbackState() {
    {
      std::lock_guard<std::mutex> lock(lock_);
      ending_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }

  void Record(const std::string& call) {
    std::lock_guard<std::mutex> lock(lock_);
    calls_.push_back(call);
  }

  // Returns 0 or the failure the test has scripted. A refused call is recorded, but the handler,
  // the logger and the session number stay as they were and no event is queued.
  std::int32_t Initialize(const RtcInitConfig& config) {
    std::lock_guard<std::mutex> lock(lock_);
    calls_.push_back("Initialize");
    LoopbackInitRecord record;
    record.cid = config.cid;
    if (config.codec_order != nullptr) record.codec_order.assign(config.codec_order, config.codec_order + config.codec_count);
    record.audio_channels = config.audio_channels;
    record.audio_sample_rate = config.audio_sample_rate;
    for (std::size_t i = 0; config.ice_servers != nullptr && i < config.ice_server_count; ++i) {
      const IceServer& server = config.ice_servers[i];
      // Null parts become empty but keep their separators: address "a" without user and credential
      // gives "a" and two spaces.
      record.ice_servers.push_back(Text(server.address) + " " + Text(server.user_name) + " " + Text(server.credential));
    }
    record.net_mode = config.net_mode;
    record.local_port = config.local_port;
    record.nat_port = config.nat_port;
    record.nat_address = Text(config.nat_address);
    record.log_size = config.log_size;
    record.min_bitrate_kbps = config.min_bitrate_kbps;
    record.max_bitrate_kbps = config.max_bitrate_kbps;
    record.start_bitrate_kbps = config.start_bitrate_kbps;
    record.rtc_config = Text(config.rtc_config);
    init_ = record;
    if (initialize_result_ != 0) return initialize_result_;
    handler_ = config.event_handler;
    logger_ = config.logger;
    ++session_;
    // lock_ is held here and is not recursive, so this must be PushLocked; Push would lock it a
    // second time.
    PushLocked([this] { Log(kLogInfo, "loop-back peer connection created"); });
    return 0;
  }

  // Drops the pending events and waits for the one being delivered, so that
  // the handler is not used after this returns.
  void Detach(const std::string& call) {
    {
      std::lock_guard<std::mutex> lock(lock_);
      calls_.push_back(call);
      events_.clear();
      // The loop may already have popped an event that is not yet running. Handler and Log read
      // these pointers afresh, find null and do nothing.
      handler_ = nullptr;
      logger_ = nullptr;
    }
    // An event handler that releases the engine must not wait for itself.
    if (std::this_thread::get_id() == thread_.get_id()) return;
    // lock_ must be free by now: a running event holds deliver_lock_ and takes lock_ in Handler,
    // so waiting here with lock_ held would block both threads.
    std::lock_guard<std::mutex> delivering(deliver_lock_);
  }

  // Returns 1 with *sdp set, or 0 with *sdp untouched. The text stays owned by the library: it
  // lives in local_sdp_ until the next successful call replaces it, and Reset does not clear it.
  std::int32_t CreateSdp(std::int32_t type, const char** sdp) {
    std::lock_guard<std::mutex> lock(lock_);
    calls_.push_back("CreateSdp " + std::to_string(type));
    if (create_sdp_fails_ || type != kSdpOffer || sdp == nullptr || handler_ == nullptr) return 0;
    local_sdp_ = DescribeOffer(session_);
    *sdp = local_sdp_.c_str();
    return 1;
  }

  std::int32_t SetSdp(std::int32_t type, const char* sdp) {
    std::lock_guard<std::mutex> lock(lock_);
    calls_.push_back("SetSdp " + std::to_string(type));
    // rfind from position 0 is a prefix test: "v=0" must open the text, and a leading blank
    // already fails. A refused answer keeps the former remote_sdp_ and queues nothing.
    if (type != kSdpAnswer || sdp == nullptr || std::string(sdp).rfind("v=0", 0) != 0 || handler_ == nullptr) return 0;
    remote_sdp_ = sdp;
    // The queue is first in, first out, so the handler sees the connection come up before the data
    // channel. Neither event can start before this method returns, since the loop needs lock_ to
    // take it.
    PushLocked([this] { Handler([](IRtcEngineEventHandler& h) { h.OnConnectionStateChange(kConnectionConnected); }); });
    PushLocked([this] { Handler([](IRtcEngineEventHandler& h) { h.OnDataChannelStateChange(kDataChannelOpen); }); });
    return 1;
  }

  // Unlike messages, media needs no handler, so frames are also kept before Initialize and after
  // Release. Null data is accepted with size 0 and stored as an empty frame.
  std::int32_t SendMedia(const MediaFrame* frame, bool video) {
    std::lock_guard<std::mutex> lock(lock_);
    calls_.push_back(video ? "SendVideo" : "SendAudio");
    if (frame == nullptr || (frame->data == nullptr && frame->size > 0)) return 0;
    (video ? video_ : audio_).push_back(CopyFrame(*frame));
    return 1;
  }

  std::int32_t SendMessage(const DataChannelMessage* message) {
    std::lock_guard<std::mutex> lock(lock_);
    calls_.push_back("SendMessage");
    if (message == nullptr || (message->data == nullptr && message->size > 0) || handler_ == nullptr) return 0;
    std::string bytes(reinterpret_cast<const char*>(message->data), message->size);
    messages_.push_back(bytes);
    // The echo keeps the binary flag of the message; messages_ holds just the bytes.
    if (mode_ == LoopbackMessageMode::kEcho) PushMessageLocked(bytes, message->binary);
    return 1;
  }

  std::int32_t SetBitrate(const BitrateConfig* bitrate) {
    std::lock_guard<std::mutex> lock(lock_);
    calls_.push_back("SetBitrate");
    if (bitrate == nullptr) return 0;
    bitrate_ = *bitrate;
    return 1;
  }

  // ILoopbackControl.
  void Reset() override {
    // Clears the records and the scripted outcomes. Handler, logger, queued events and session
    // number stay, so an attached agent goes on receiving events and the next session still gets a
    // new number.
    std::lock_guard<std::mutex> lock(lock_);
    calls_.clear();
    init_ = {};
    bitrate_ = {};
    remote_sdp_.clear();
    video_.clear();
    audio_.clear();
    messages_.clear();
    initialize_result_ = 0;
    create_sdp_fails_ = false;
    mode_ = LoopbackMessageMode::kDeliver;
  }
  std::vector<std::string> Calls() override { return Locked(calls_); }
  LoopbackInitRecord LastInit() override { return Locked(init_); }
  BitrateConfig LastBitrate() override { return Locked(bitrate_); }
  std::string LastRemoteSdp() override { return Locked(remote_sdp_); }
  std::vector<LoopbackFrame> SentVideo() override { return Locked(video_); }
  std::vector<LoopbackFrame> SentAudio() override { return Locked(audio_); }
  std::vector<std::string> SentMessages() override { return Locked(messages_); }
  void SetInitializeResult(std::int32_t result) override { Set(initialize_result_, result); }
  void SetCreateSdpFails(bool fails) override { Set(create_sdp_fails_, fails); }
  void SetMessageMode(LoopbackMessageMode mode) override { Set(mode_, mode); }

  // The Raise calls return once the event is queued; WaitIdle tells when it has been delivered.
  // Arguments are captured by value because the caller's may be gone by then.
  void RaiseConnectionState(std::int32_t state) override {
    Push([this, state] { Handler([state](IRtcEngineEventHandler& h) { h.OnConnectionStateChange(state); }); });
  }
  void RaiseDataChannelState(std::int32_t state) override {
    Push([this, state] { Handler([state](IRtcEngineEventHandler& h) { h.OnDataChannelStateChange(state); }); });
  }
  void RaiseSetBitrate(std::int32_t kbps) override {
    Push([this, kbps] { Handler([kbps](IRtcEngineEventHandler& h) { h.OnSetBitrate(kbps); }); });
  }
  void RaiseSelectEncoder(std::int32_t codec) override {
    Push([this, codec] { Handler([codec](IRtcEngineEventHandler& h) { h.OnSelectEncoder(codec); }); });
  }
  void RaiseDecoderType(std::int32_t codec) override {
    Push([this, codec] { Handler([codec](IRtcEngineEventHandler& h) { h.OnDecoderType(codec); }); });
  }
  void RaiseRequireIdr() override {
    Push([this] { Handler([](IRtcEngineEventHandler& h) { h.OnRequireIdr(); }); });
  }
  void RaiseRtcState(const std::string& json) override {
    // The event owns the string, and Handler runs the inner lambda before it returns, so the
    // reference and the pointer passed on hold for the length of the callback.
    Push([this, json] { Handler([&json](IRtcEngineEventHandler& h) { h.OnRtcState(json.c_str()); }); });
  }
  void RaiseError(std::int32_t code, const std::string& text) override {
    Push([this, code, text] { Handler([&](IRtcEngineEventHandler& h) { h.OnError(code, text.c_str()); }); });
  }
  void RaiseDataChannelMessage(const std::string& bytes, bool binary) override {
    std::lock_guard<std::mutex> lock(lock_);
    PushMessageLocked(bytes, binary);
  }
  void RaiseMediaFrame(const LoopbackFrame& frame) override {
    // The event carries its own copy of the frame and record.data points into it, so the bytes
    // last until the callback ends.
    Push([this, frame] {
      MediaFrame record;
      record.codec = frame.codec;
      record.frame_type = frame.frame_type;
      record.size = static_cast<std::uint32_t>(frame.bytes.size());
      record.data = reinterpret_cast<const std::uint8_t*>(frame.bytes.data());
      record.timestamp = frame.timestamp;
      record.width = frame.width;
      record.height = frame.height;
      Handler([&record](IRtcEngineEventHandler& h) { h.OnMediaFrame(&record); });
    });
  }
  void RaiseEvent8() override {
    Push([this] { Handler([](IRtcEngineEventHandler& h) { h.OnEvent8(); }); });
  }
  void RaiseLog(std::int32_t level, const std::string& text) override {
    Push([this, level, text] { Log(level, text); });
  }

  // Returns false when the time runs out first. Called from inside a handler it cannot succeed,
  // because busy_ is set for as long as that event runs.
  bool WaitIdle(std::int32_t timeout_ms) override {
    std::unique_lock<std::mutex> lock(lock_);
    return idle_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [this] { return events_.empty() && !busy_; });
  }

 private:
  using Event = std::function<void()>;

  template <class T>
  T Locked(const T& value) {
    // The return value is copied while the lock is held, so the test gets a snapshot that later
    // calls do not change.
    std::lock_guard<std::mutex> lock(lock_);
    return value;
  }
  template <class T>
  void Set(T& field, T value) {
    std::lock_guard<std::mutex> lock(lock_);
    field = value;
  }

  void Push(Event event) {
    std::lock_guard<std::mutex> lock(lock_);
    PushLocked(std::move(event));
  }
  // The caller must hold lock_.
  void PushLocked(Event event) {
    events_.push_back(std::move(event));
    wake_.notify_all();
  }
  void PushMessageLocked(const std::string& bytes, bool binary) {
    PushLocked([this, bytes, binary] {
      DataChannelMessage message;
      message.size = static_cast<std::uint32_t>(bytes.size());
      message.data = reinterpret_cast<const std::uint8_t*>(bytes.data());
      message.binary = binary;
      Handler([&message](IRtcEngineEventHandler& h) { h.OnDataChannelMessage(&message); });
    });
  }

  // Runs on the event thread while the delivery lock is held.
  void Handler(const std::function<void(IRtcEngineEventHandler&)>& call) {
    // The pointer is read under lock_ but the callback runs without it, since a handler may call
    // engine methods that take lock_ themselves.
    IRtcEngineEventHandler* handler = nullptr;
    {
      std::lock_guard<std::mutex> lock(lock_);
      handler = handler_;
    }
    if (handler != nullptr) call(*handler);
  }
  void Log(std::int32_t level, const std::string& text) {
    ILogger* logger = nullptr;
    {
      std::lock_guard<std::mutex> lock(lock_);
      logger = logger_;
    }
    if (logger != nullptr) logger->log(level, text.c_str());
  }

  void EventLoop() {
    std::unique_lock<std::mutex> lock(lock_);
    while (true) {
      wake_.wait(lock, [this] { return ending_ || !events_.empty(); });
      if (ending_) return;
      Event event = std::move(events_.front());
      events_.pop_front();
      // Set in the same locked stretch that pops the event, so WaitIdle cannot see an empty queue
      // while an event is about to run.
      busy_ = true;
      lock.unlock();
      {
        // Held for the whole event; this is what Detach on another thread waits for.
        std::lock_guard<std::mutex> delivering(deliver_lock_);
        event();
      }
      lock.lock();
      busy_ = false;
      idle_.notify_all();
    }
  }

  std::mutex lock_;
  // Lock order: lock_ may be taken while this is held, never the other way round.
  std::mutex deliver_lock_;
  std::condition_variable wake_;
  std::condition_variable idle_;
  std::deque<Event> events_;
  bool busy_ = false;
  bool ending_ = false;
  IRtcEngineEventHandler* handler_ = nullptr;
  ILogger* logger_ = nullptr;
  // Counts the successful Initialize calls; the first session is 1.
  std::int64_t session_ = 0;
  std::vector<std::string> calls_;
  LoopbackInitRecord init_;
  BitrateConfig bitrate_;
  std::string local_sdp_;
  std::string remote_sdp_;
  std::vector<LoopbackFrame> video_;
  std::vector<LoopbackFrame> audio_;
  std::vector<std::string> messages_;
  std::int32_t initialize_result_ = 0;
  bool create_sdp_fails_ = false;
  LoopbackMessageMode mode_ = LoopbackMessageMode::kDeliver;
  std::thread thread_;  // last: starts once every other member exists
};

// Built at the first use, which also starts the event thread; creating an engine does not yet do
// so.
LoopbackState& State() {
  static LoopbackState state;
  return state;
}

class LoopbackEngine final : public IRtcEngine {
 public:
  std::int32_t Initialize(const RtcInitConfig* config) override {
    // A null configuration fails with -1 and leaves no record of the call.
    return config != nullptr ? State().Initialize(*config) : -1;
  }
  // Ends the delivery to the handler but keeps the records for the test, and leaves the object for
  // destroyJQRtcEngine to delete.
  void Release() override { State().Detach("Release"); }
  std::int32_t CreateSdp(std::int32_t type, const char** sdp) override { return State().CreateSdp(type, sdp); }
  std::int32_t SetSdp(std::int32_t type, const char* sdp) override { return State().SetSdp(type, sdp); }
  std::int32_t StartA() override { return Step("StartA"); }
  std::int32_t StopA() override { return Step("StopA"); }
  std::int32_t SendVideo(const MediaFrame* frame) override { return State().SendMedia(frame, true); }
  std::int32_t StartB() override { return Step("StartB"); }
  std::int32_t StopB() override { return Step("StopB"); }
  std::int32_t SendAudio(const MediaFrame* frame) override { return State().SendMedia(frame, false); }
  std::int32_t SendMessage(const DataChannelMessage* message) override { return State().SendMessage(message); }
  std::int32_t SetBitrate(const BitrateConfig* bitrate) override { return State().SetBitrate(bitrate); }

  ~LoopbackEngine() = default;

 private:
  static std::int32_t Step(const char* name) {
    State().Record(name);
    return 1;
  }
};

}  // namespace
}  // namespace jq

extern "C" {

jq::IRtcEngine* createJQRtcEngine() { return new jq::LoopbackEngine(); }

// Null is ignored and not recorded. Detaching comes before the delete, and the delete names the
// concrete class, so it does not rely on a virtual destructor in the interface.
void destroyJQRtcEngine(jq::IRtcEngine* engine) {
  if (engine == nullptr) return;
  jq::State().Detach("Destroy");
  delete static_cast<jq::LoopbackEngine*>(engine);
}

const char* getJQRtcEngineVersion() { return jq::kVersion; }

// The library owns the control; the caller must not delete it.
jq::ILoopbackControl* getJQRtcLoopbackControl() { return &jq::State(); }

}
