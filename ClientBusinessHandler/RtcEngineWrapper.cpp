/*
 * Loads an RTC engine library, keeps the one engine it makes and runs it for one peer at a time,
 * named by its cid. LoadRtcLibrary has to succeed before Init can; Init fills the engine's record,
 * initialises the engine and then raises the link, after which the offer, answer, media, message
 * and bit rate calls pass for that cid. Release lowers the link first and keeps engine and library
 * for the next Init, while ReleaseAndUnload gives up both. lifecycle_lock_ orders these
 * transitions, and engine_lock_ covers the guard state and the calls made on a live link.
 */
#include "ClientBusinessHandler/RtcEngineWrapper.h"

#include <chrono>
#include <utility>

#include "ClientBusinessHandler/RtcEngineVersion.h"
#include "common/LogLevel.h"
#include "GSINNER.pb.h"
#include "GSM_GS.pb.h"
#include "ZEB_SDK.pb.h"
#include "common/LogMessage.h"
#include "protocol/LogSafeText.h"

namespace Zephorama::GAMESERVER {

namespace {

constexpr int kLinkUp = 1;
constexpr std::int32_t kLogSize = 10240;
// Used both in the set-up record and in each audio record, so the two agree on the format.
constexpr std::int32_t kAudioChannels = 2;
constexpr std::int32_t kAudioSampleRate = 48000;

// Milliseconds of the steady clock, which has no fixed epoch: only differences between two values
// mean anything, and a change of the wall clock does not disturb them.
std::int64_t MonotonicMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The engine's own status convention, read in this one place: Initialize
// answers 0 on success, every other call non-zero on success.
enum class EngineOutcome { kDone, kRefused };

EngineOutcome FromInitialize(std::int32_t status) {
  return status == 0 ? EngineOutcome::kDone : EngineOutcome::kRefused;
}

EngineOutcome FromCall(std::int32_t status) { return status != 0 ? EngineOutcome::kDone : EngineOutcome::kRefused; }

bool Done(EngineOutcome outcome) { return outcome == EngineOutcome::kDone; }

// The first refusal is written as it is, later ones at most once per pace
// interval with the number of refusals the line stands for.
void LogPacedRefusal(LogPace& pace, int level, const char* text) {
  const std::optional<std::uint64_t> count = pace.Admit();
  if (!count) return;
  if (*count == 1) {
    ZEB_LOG(level) << text;
  } else {
    ZEB_LOG(level) << text << " (" << *count << " times since the last line)";
  }
}

// The cast is unchecked, so Fn must match the exported function's real signature. The caller tests
// the result for null before use.
template <class Fn>
Fn Resolve(const platform::SharedLibrary& library, const char* name) {
  return reinterpret_cast<Fn>(library.Symbol(name));
}

}  // namespace

// Nothing is loaded here; until LoadRtcLibrary succeeds, Init fails and the sends are refused.
RtcEngineWrapper::RtcEngineWrapper(std::string library_path, const Clock& clock)
    : library_path_(std::move(library_path)),
      video_refusals_(std::chrono::seconds(1), clock),
      audio_refusals_(std::chrono::seconds(1), clock),
      message_refusals_(std::chrono::seconds(1), clock) {}

// Runs before the members are destroyed, which matters because the engine was given pointers to
// events_, logger_ and texts_. After an earlier ReleaseAndUnload it finds no engine and no library
// and does nothing more.
RtcEngineWrapper::~RtcEngineWrapper() { ReleaseAndUnload(); }

// Both tests are needed: with the link down the stored cid is 0, so a caller passing 0 would match
// on the cid alone.
bool RtcEngineWrapper::Connected(std::int64_t cid) const {
  return cid == connected_cid_ && link_state_ == kLinkUp;
}

bool RtcEngineWrapper::LoadRtcLibrary() {
  std::lock_guard<std::mutex> lifecycle(lifecycle_lock_);
  // Lowering the link before the unload makes the sends refuse from here on, so none of them can
  // reach the engine that Unload is about to destroy.
  TakeLinkDown();
  ZEB_LOG(loglevel::kInfo) << "rtc: use M122 webrtc";
  Unload();
  std::lock_guard<std::mutex> guard(engine_lock_);
  // A failed load therefore leaves Version() empty, whereas the process-wide text changes only
  // once a load has fully succeeded.
  version_text_.clear();
  std::string failure;
  library_ = platform::SharedLibrary::Load(library_path_, platform::SharedLibrary::Residence::kUnloadable, &failure);
  if (!library_) {
    ZEB_LOG(loglevel::kError) << "can not load rtc dll, error:" << failure;
    ZEB_LOG(loglevel::kError) << "rtc: load libary error";
    return false;
  }
  create_ = Resolve<jq::IRtcEngine* (*)()>(*library_, kRtcCreateExport);
  destroy_ = Resolve<void (*)(jq::IRtcEngine*)>(*library_, kRtcDestroyExport);
  version_ = Resolve<const char* (*)()>(*library_, kRtcVersionExport);
  // All three entry points or none: a partly resolved library is dropped again, so a non-null
  // create_ implies a usable destroy_.
  if (create_ == nullptr || destroy_ == nullptr || version_ == nullptr) {
    ForgetLibrary();
    ZEB_LOG(loglevel::kError) << "rtc: " << library_path_ << " lacks an entry point of the engine";
    ZEB_LOG(loglevel::kError) << "rtc: load libary error";
    return false;
  }
  const char* version = version_();
  // Copied at once, since the returned pointer may lie in the library's own memory, which the
  // failure path below frees.
  const std::string version_text = version != nullptr ? version : "";
  ZEB_LOG(loglevel::kInfo) << "rtc: ver = " << version_text;
  // The one engine is made here rather than at the first set-up, so that a
  // library that cannot make one fails the start-up instead of every player.
  engine_ = create_();
  if (engine_ == nullptr) {
    ForgetLibrary();
    ZEB_LOG(loglevel::kError) << "rtc: " << library_path_ << " made no engine";
    ZEB_LOG(loglevel::kError) << "rtc: load libary error";
    return false;
  }
  version_text_ = version_text;
  SetRtcEngineVersion(version_text_);
  ZEB_LOG(loglevel::kInfo) << "rtc: load rtc libary success";
  return true;
}

std::string RtcEngineWrapper::Version() const {
  std::lock_guard<std::mutex> guard(engine_lock_);
  return version_text_;
}

// Returns true with the link up for cid. Any other peer is released first, so a failure leaves no
// peer connected, not the previous one.
bool RtcEngineWrapper::Init(std::int64_t cid, const NUX::PROTOCOLS::GSMStartGame& order,
                            const RtcEventHandlers& handlers) {
  std::lock_guard<std::mutex> lifecycle(lifecycle_lock_);
  jq::IRtcEngine* engine = nullptr;
  {
    std::lock_guard<std::mutex> guard(engine_lock_);
    // A repeated set-up for the connected cid succeeds without touching the engine; the handlers
    // and the order passed this time are ignored.
    if (Connected(cid)) {
      ZEB_LOG(loglevel::kInfo) << "rtc: peer connection is in a connected state,no need to recreate";
      return true;
    }
  }
  // The handlers are only replaced while the engine is released.
  ReleaseEngine();
  events_.SetHandlers(handlers);
  {
    std::lock_guard<std::mutex> guard(engine_lock_);
    // Releasing does not clear engine_, so the engine made at load time is normally reused from
    // peer to peer. With no library loaded create_ is null, engine stays null and the set-up fails
    // below.
    if (engine_ == nullptr && create_ != nullptr) engine_ = create_();
    engine = engine_;
  }
  if (engine == nullptr) {
    ZEB_LOG(loglevel::kError) << "rtc: init failed!";
    return false;
  }
  ZEB_LOG(loglevel::kInfo) << "rtc: init success";
  jq::RtcInitConfig config;
  FillInitRecord(cid, order, config);
  // Without the call lock: the engine may deliver an event meanwhile, and
  // its handler may call this wrapper (a refusal, until the link is up).
  const std::int32_t result = engine->Initialize(&config);
  if (!Done(FromInitialize(result))) {
    ZEB_LOG(loglevel::kError) << "rtc engine Initialize failed:" << result;
    return false;
  }
  {
    // The link goes up only after Initialize has succeeded, and both values change under the lock,
    // so a send sees either no peer or a fully initialised one.
    std::lock_guard<std::mutex> guard(engine_lock_);
    connected_cid_ = cid;
    link_state_ = kLinkUp;
  }
  ZEB_LOG(loglevel::kInfo) << "rtc: create peer connection and datachannel success";
  return true;
}

// Fills config with pointers into texts_ and other members instead of copies. It needs
// lifecycle_lock_ and a released engine, because it overwrites the texts the previous record
// pointed to.
void RtcEngineWrapper::FillInitRecord(std::int64_t cid, const NUX::PROTOCOLS::GSMStartGame& order,
                                      jq::RtcInitConfig& config) {
  const auto& spec = order.rtc_spec();
  texts_ = InitTexts();
  // An empty list offers both codecs with H.264 preferred. Otherwise the order is kept and each
  // format other than H.265 becomes H.264: H.265 followed by some other format gives H.265, H.264.
  // Duplicates are not removed, so two such other formats give H.264 twice.
  if (spec.enc_types_order_size() == 0) {
    texts_.codec_order = {jq::kCodecH264, jq::kCodecH265};
    ZEB_LOG(loglevel::kWarning) << "rtc: No encoding order set, defaults to using h264";
  } else {
    for (const int format : spec.enc_types_order()) {
      texts_.codec_order.push_back(format == Q9::PROTOCOLS::STREAM_ENC_FORMAT_H265 ? jq::kCodecH265 : jq::kCodecH264);
    }
  }
  config.event_handler = &events_;
  config.cid = cid;
  // The vector must not grow after this line, or the pointer taken here would dangle.
  config.codec_order = texts_.codec_order.data();
  config.codec_count = texts_.codec_order.size();
  config.audio_channels = kAudioChannels;
  config.audio_sample_rate = kAudioSampleRate;
  config.logger = &logger_;
  config.log_text = texts_.log_text.c_str();
  config.log_size = kLogSize;
  config.log_flag = 1;
  config.min_bitrate_kbps = spec.reso_bitrate_min();
  config.max_bitrate_kbps = spec.reso_bitrate_max();
  config.start_bitrate_kbps = spec.reso_bitrate_default();
  const auto& net = spec.rtc_net_info();
  // HOST and STUN share the direct mode and differ only in the server list; NAT alone passes ports
  // and an address. A type outside these three leaves the network fields at the record's defaults.
  switch (net.candidate_type()) {
    case Q9::PROTOCOLS::RTCSpec::WebrtcNetInfo::NAT:
      texts_.nat_address = net.nat_addr();
      config.net_mode = jq::kNetModeNat;
      config.local_port = net.local_port();
      config.nat_port = net.nat_port();
      config.nat_address = texts_.nat_address.c_str();
      ZEB_LOG(loglevel::kInfo) << "rtc: use nat mode";
      break;
    case Q9::PROTOCOLS::RTCSpec::WebrtcNetInfo::HOST:
      config.net_mode = jq::kNetModeDirect;
      ZEB_LOG(loglevel::kInfo) << "rtc: use host mode";
      break;
    case Q9::PROTOCOLS::RTCSpec::WebrtcNetInfo::STUN:
      texts_.ice_address = net.addr();
      texts_.ice_user = net.user_name();
      texts_.ice_credential = net.credential();
      // The entry holds raw pointers into the three strings above, so they are filled first and
      // must stay unchanged while the engine uses the record.
      texts_.ice_servers.push_back(
          {texts_.ice_address.c_str(), texts_.ice_user.c_str(), texts_.ice_credential.c_str()});
      config.net_mode = jq::kNetModeDirect;
      config.ice_servers = texts_.ice_servers.data();
      config.ice_server_count = texts_.ice_servers.size();
      ZEB_LOG(loglevel::kInfo) << "rtc: use stun mode";
      break;
  }
  texts_.rtc_config = spec.rtc_config();
  config.trial_value = 1000;
  config.rtc_config = texts_.rtc_config.c_str();
  ZEB_LOG(loglevel::kInfo) << "rtc: trial, rtc_config = " << LogCutText(texts_.rtc_config, kLogFieldLimit);
}

std::optional<std::string> RtcEngineWrapper::CreateSdp(std::int64_t cid) {
  std::lock_guard<std::mutex> guard(engine_lock_);
  if (!Connected(cid) || engine_ == nullptr) {
    ZEB_LOG(loglevel::kError) << "rtc: create sdp,cid or link state error";
    return std::nullopt;
  }
  // The engine hands back a pointer to its own text; it is copied into a string while the call
  // lock still keeps other engine calls out. A null text counts as a failure even when the status
  // reports success.
  const char* sdp = nullptr;
  if (!Done(FromCall(engine_->CreateSdp(jq::kSdpOffer, &sdp))) || sdp == nullptr) return std::nullopt;
  return std::string(sdp);
}

bool RtcEngineWrapper::SetSdp(std::int64_t cid, const std::string& sdp) {
  std::lock_guard<std::mutex> guard(engine_lock_);
  if (!Connected(cid) || engine_ == nullptr) {
    ZEB_LOG(loglevel::kError) << "rtc: set sdp,cid or link state error";
    return false;
  }
  const std::string owned = sdp;
  return Done(FromCall(engine_->SetSdp(jq::kSdpAnswer, owned.c_str())));
}

// Defines a method that forwards to the engine method of the same name, under the same guard as
// the other calls: false when cid is not the connected peer, otherwise the engine's own answer.
#define ZEB_RTC_STEP(Name)                                               \
  bool RtcEngineWrapper::Name(std::int64_t cid) {                        \
    std::lock_guard<std::mutex> guard(engine_lock_);                     \
    if (!Connected(cid) || engine_ == nullptr) {                         \
      ZEB_LOG(loglevel::kError) << "rtc: cid or link state error";     \
      return false;                                                      \
    }                                                                    \
    return Done(FromCall(engine_->Name()));                              \
  }
ZEB_RTC_STEP(StartA)
ZEB_RTC_STEP(StartB)
ZEB_RTC_STEP(StopA)
ZEB_RTC_STEP(StopB)
#undef ZEB_RTC_STEP

bool RtcEngineWrapper::SendVideo(std::int64_t cid, std::int32_t codec,
                                 const NUX::PROTOCOLS::EncodedVideoStream& frame) {
  std::lock_guard<std::mutex> guard(engine_lock_);
  if (!Connected(cid) || engine_ == nullptr) {
    LogPacedRefusal(video_refusals_, loglevel::kError, "rtc: send video,cid or link state error");
    return false;
  }
  jq::MediaFrame record;
  // Any number other than H.265 is sent as H.264, so an unknown codec is not refused here.
  record.codec = codec == jq::kCodecH265 ? jq::kCodecH265 : jq::kCodecH264;
  record.frame_type = frame.is_key_frame() ? jq::kFrameKey : jq::kFrameDelta;
  record.size = static_cast<std::uint32_t>(frame.frame_data().size());
  // Points into the frame without copying; the frame has to stay unchanged until the engine call
  // returns.
  record.data = reinterpret_cast<const std::uint8_t*>(frame.frame_data().data());
  record.timestamp = static_cast<std::int64_t>(frame.video_pts());
  record.width = static_cast<std::int32_t>(frame.width());
  record.height = static_cast<std::int32_t>(frame.height());
  if (Done(FromCall(engine_->SendVideo(&record)))) return true;
  // Counted apart from the guard's refusals above, so a flood of one kind does not hold back the
  // first line of the other.
  LogPacedRefusal(engine_video_refusals_, loglevel::kWarning, "rtc: send video, the engine refused the frame");
  return false;
}

bool RtcEngineWrapper::SendAudio(std::int64_t cid, const NUX::PROTOCOLS::GameAudioData& packet) {
  std::lock_guard<std::mutex> guard(engine_lock_);
  if (!Connected(cid) || engine_ == nullptr) {
    LogPacedRefusal(audio_refusals_, loglevel::kError, "rtc: send audio,cid or link state error");
    return false;
  }
  jq::MediaFrame record;
  record.codec = 1;
  record.frame_type = 1;
  // Only the first block of the packet is sent. A packet without blocks still reaches the engine,
  // with size and data left at the record's defaults.
  if (packet.audio_data_size() > 0) {
    record.size = static_cast<std::uint32_t>(packet.audio_data(0).size());
    record.data = reinterpret_cast<const std::uint8_t*>(packet.audio_data(0).data());
  }
  // Audio is stamped with the time of sending, unlike video, which carries the frame's own pts.
  record.timestamp = MonotonicMs();
  record.channels = kAudioChannels;
  record.sample_groups = packet.audio_data_size() / 4;
  record.sample_rate = kAudioSampleRate;
  if (Done(FromCall(engine_->SendAudio(&record)))) return true;
  LogPacedRefusal(engine_audio_refusals_, loglevel::kWarning, "rtc: send audio, the engine refused the packet");
  return false;
}

bool RtcEngineWrapper::SendMessage(std::int64_t cid, const std::string& bytes) {
  std::lock_guard<std::mutex> guard(engine_lock_);
  if (!Connected(cid) || engine_ == nullptr) {
    LogPacedRefusal(message_refusals_, loglevel::kWarning, "rtc: send message,cid or link state error");
    return false;
  }
  jq::DataChannelMessage message;
  message.size = static_cast<std::uint32_t>(bytes.size());
  message.data = reinterpret_cast<const std::uint8_t*>(bytes.data());
  message.binary = true;
  message.timestamp_ms = MonotonicMs();
  // Only the guard's refusal is logged here; a refusal by the engine shows in the return value
  // alone.
  return Done(FromCall(engine_->SendMessage(&message)));
}

bool RtcEngineWrapper::SetBitrate(std::int64_t cid, const NUX::PROTOCOLS::GSMStartStreaming& request) {
  std::lock_guard<std::mutex> guard(engine_lock_);
  if (!Connected(cid) || engine_ == nullptr) {
    ZEB_LOG(loglevel::kError) << "rtc: set bitrate,cid or link state error";
    return false;
  }
  jq::BitrateConfig bitrate;
  bitrate.min_kbps = static_cast<std::int32_t>(request.media_settings().video_max_bit_rate());
  bitrate.max_kbps = bitrate.min_kbps;
  bitrate.start_kbps = static_cast<std::int32_t>(request.media_settings().video_bit_rate());
  return Done(FromCall(engine_->SetBitrate(&bitrate)));
}

// Ends the current peer but keeps the library and the engine object, so a later Init needs no new
// load.
void RtcEngineWrapper::Release() {
  std::lock_guard<std::mutex> lifecycle(lifecycle_lock_);
  ReleaseEngine();
}

// Taking the lock waits for a running engine call to finish; later ones then fail the Connected
// test. Unlike ReleaseEngine, it does not call the engine's Release.
void RtcEngineWrapper::TakeLinkDown() {
  std::lock_guard<std::mutex> guard(engine_lock_);
  connected_cid_ = 0;
  link_state_ = 0;
}

void RtcEngineWrapper::ReleaseEngine() {
  jq::IRtcEngine* engine = nullptr;
  {
    std::lock_guard<std::mutex> guard(engine_lock_);
    // Choosing the engine and lowering the link happen under one lock, so each successful set-up
    // is released once: a second call finds the link down and returns early. A cid of 0 stands for
    // no peer here.
    if (connected_cid_ != 0 && link_state_ == kLinkUp) engine = engine_;
    connected_cid_ = 0;
    link_state_ = 0;
  }
  // The link is down: no other call reaches the engine from here on. The
  // engine's release waits for the event it is delivering, whose handler may
  // call this wrapper, so the call lock is not held across it.
  if (engine == nullptr) return;
  engine->Release();
  ZEB_LOG(loglevel::kInfo) << "rtc: debug, rtc engine release end";
}

void RtcEngineWrapper::ReleaseAndUnload() {
  std::lock_guard<std::mutex> lifecycle(lifecycle_lock_);
  ReleaseEngine();
  Unload();
}

// Moves engine, destroy function and library into locals under the lock, then tears them down
// outside it. Other threads already find engine_ null by then. Calling it with nothing loaded is
// harmless.
void RtcEngineWrapper::Unload() {
  jq::IRtcEngine* engine = nullptr;
  void (*destroy)(jq::IRtcEngine*) = nullptr;
  std::optional<platform::SharedLibrary> library;
  {
    std::lock_guard<std::mutex> guard(engine_lock_);
    engine = engine_;
    destroy = destroy_;
    // A moved-from optional still counts as holding a value; the reset in ForgetLibrary is what
    // empties library_.
    library = std::move(library_);
    engine_ = nullptr;
    ForgetLibrary();
  }
  // The engine's threads run the library's code: the engine goes before the
  // library is freed, and, as its release, without the call lock.
  if (engine != nullptr && destroy != nullptr) destroy(engine);
  library.reset();
}

// Clears the entry points before the library they point into is let go. It leaves engine_ alone,
// so the caller must have cleared it or not yet made one.
void RtcEngineWrapper::ForgetLibrary() {
  create_ = nullptr;
  destroy_ = nullptr;
  version_ = nullptr;
  library_.reset();
}

}  // namespace Zephorama::GAMESERVER
