// What the WebRTC engine puts on the wire, as a real peer receives it: a
// receiving webrtcbin in this process answers the engine's offer over
// loopback. The agent's encoder output (the encoder runtime's H.264 with the
// encoder's trailer, as the agent hands it over) arrives without NAL units of
// the reserved types 30 and 31, whether alone, aggregated or fragmented,
// and each key frame carries one pair of parameter sets; the offer names the
// profile and level those parameter sets carry. The sound's RTP timestamps
// step by exactly the 960 samples of each packet, however unevenly the
// packets are handed over.
#include <gtest/gtest.h>

#include <gst/gst.h>
#include <gst/rtp/rtp.h>
#include <gst/sdp/sdp.h>
#include <gst/webrtc/webrtc.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "libs/encoder_runtime/EncodeApi.h"
#include "libs/rtc_engine/VideoAccessUnit.h"
#include "libs/rtc_engine/RtcEngine.h"
#include "libs/rtc_engine/SampleClock.h"
#include "platform/shared_library.h"
#include "support/wait_until.h"

namespace {

namespace zp = Zephorama::platform;
using namespace std::chrono_literals;

constexpr const char* kLoopbackOnly = "Zeb-IceLocalAddresses/127.0.0.1/Zeb-SignalingLimitMs/60000/";
// The agent's usual stream.
constexpr std::uint32_t kWidth = 1280;
constexpr std::uint32_t kHeight = 720;
constexpr std::uint32_t kFps = 60;
constexpr std::uint32_t kKbps = 6000;
constexpr std::uint32_t kMaxKbps = 9000;
constexpr int kVideoPayload = 96;
constexpr int kAudioPayload = 111;

// The encoder runtime with the settings the agent's encoder object gives it,
// encoding pictures of colour noise (large enough to be fragmented).
class RuntimeEncoder {
 public:
  struct Frame {
    std::vector<std::uint8_t> bytes;  // with the encoder's trailer, as the agent hands it over
    bool key = false;
  };

  explicit RuntimeEncoder(const zenc::EncGuid& codec = zenc::kCodecH264Guid) : codec_(codec) {}

  bool Open() {
    library_ = zp::SharedLibrary::Load(ZEB_ENCODER_RUNTIME_PATH);
    if (!library_) return false;
    auto create = reinterpret_cast<zenc::CreateInstanceFn>(library_->Symbol(zenc::kCreateInstanceExport));
    api_.version = zenc::kFunctionListVer;
    if (create == nullptr || create(&api_) != zenc::kEncSuccess) return false;
    zenc::OpenEncodeSessionExParams open{};
    open.version = zenc::kOpenSessionParamsVer;
    open.deviceType = zenc::kDeviceTypeCpu;
    open.apiVersion = zenc::kApiVersion;
    if (api_.nvEncOpenEncodeSessionEx(&open, &session_) != zenc::kEncSuccess) return false;
    preset_.version = zenc::kPresetConfigVer;
    preset_.presetCfg.version = zenc::kConfigVer;
    if (api_.nvEncGetEncodePresetConfig(session_, codec_, zenc::kPresetHqGuid, &preset_) !=
        zenc::kEncSuccess) {
      return false;
    }
    config_ = preset_.presetCfg;
    config_.gopLength = zenc::kInfiniteGopLength;
    config_.rcParams.rateControlMode = zenc::kRcVbr;
    config_.rcParams.averageBitRate = kKbps * 1000;
    config_.rcParams.maxBitRate = kMaxKbps * 1000;
    config_.rcParams.vbvBufferSize = kKbps * 1000 / kFps * 3;
    config_.rcParams.enableAQ = 1;
    for (zenc::CodecConfig* codec : {&config_.encodeCodecConfig.h264Config, &config_.encodeCodecConfig.hevcConfig}) {
      codec->idrPeriod = zenc::kInfiniteGopLength;
      codec->repeatSPSPPS = 1;
    }
    init_.version = zenc::kInitializeParamsVer;
    init_.encodeGUID = codec_;
    init_.presetGUID = zenc::kPresetHqGuid;
    init_.encodeWidth = init_.darWidth = kWidth;
    init_.encodeHeight = init_.darHeight = kHeight;
    init_.frameRateNum = kFps;
    init_.frameRateDen = 1;
    init_.encodeConfig = &config_;
    if (api_.nvEncInitializeEncoder(session_, &init_) != zenc::kEncSuccess) return false;
    zenc::RegisterResource reg{};
    reg.version = zenc::kRegisterResourceVer;
    reg.resourceToRegister = &surface_;
    if (api_.nvEncRegisterResource(session_, &reg) != zenc::kEncSuccess) return false;
    zenc::MapInputResource map{};
    map.version = zenc::kMapInputResourceVer;
    map.registeredResource = reg.registeredResource;
    if (api_.nvEncMapInputResource(session_, &map) != zenc::kEncSuccess) return false;
    mapped_ = map.mappedResource;
    zenc::CreateBitstreamBuffer buffer{};
    buffer.version = zenc::kCreateBitstreamBufferVer;
    if (api_.nvEncCreateBitstreamBuffer(session_, &buffer) != zenc::kEncSuccess) return false;
    bitstream_ = buffer.bitstreamBuffer;
    pixels_.resize(static_cast<std::size_t>(kWidth) * kHeight * 4);
    return true;
  }
  ~RuntimeEncoder() {
    if (session_ != nullptr) api_.nvEncDestroyEncoder(session_);
  }

  std::optional<Frame> Encode(bool force_key) {
    std::uniform_int_distribution<int> byte(0, 255);
    for (std::size_t i = 0; i < pixels_.size(); i += 97) pixels_[i] = static_cast<std::uint8_t>(byte(random_));
    zenc::PicParams pic{};
    pic.version = zenc::kPicParamsVer;
    pic.inputWidth = kWidth;
    pic.inputHeight = kHeight;
    pic.inputBuffer = mapped_;
    pic.outputBitstream = bitstream_;
    pic.pictureStruct = zenc::kPicStructFrame;
    if (force_key) pic.encodePicFlags = zenc::kPicFlagForceIdr;
    if (api_.nvEncEncodePicture(session_, &pic) != zenc::kEncSuccess) return std::nullopt;
    zenc::LockBitstream lock{};
    lock.version = zenc::kLockBitstreamVer;
    lock.outputBitstream = bitstream_;
    if (api_.nvEncLockBitstream(session_, &lock) != zenc::kEncSuccess) return std::nullopt;
    Frame frame;
    const auto* bytes = static_cast<const std::uint8_t*>(lock.bitstreamBufferPtr);
    frame.bytes.assign(bytes, bytes + lock.bitstreamSizeInBytes);
    // The encoder object ends H.264 frames with its trailer, H.265 ones not.
    if (codec_ == zenc::kCodecH264Guid) {
      frame.bytes.insert(frame.bytes.end(), std::begin(jq::kEncoderTrailer), std::end(jq::kEncoderTrailer));
    }
    frame.key = lock.pictureType == zenc::kPicTypeIdr;
    api_.nvEncUnlockBitstream(session_, bitstream_);
    return frame;
  }

 private:
  static void ReadPixels(void* context, zenc::CpuSurface::UseFn use, void* user) {
    auto& pixels = *static_cast<std::vector<std::uint8_t>*>(context);
    use(pixels.data(), kWidth * 4, kWidth, kHeight, user);
  }

  const zenc::EncGuid codec_;
  std::optional<zp::SharedLibrary> library_;
  zenc::FunctionList api_{};
  zenc::Session session_ = nullptr;
  zenc::PresetConfig preset_{};
  zenc::EncodeConfig config_{};
  zenc::InitializeParams init_{};
  std::vector<std::uint8_t> pixels_;
  zenc::CpuSurface surface_{zenc::kCpuSurfaceVer, &pixels_, &ReadPixels};
  void* mapped_ = nullptr;
  void* bitstream_ = nullptr;
  std::mt19937 random_{47};
};

class Recorder final : public jq::IRtcEngineEventHandler, public jq::ILogger {
 public:
  void OnConnectionStateChange(std::int32_t state) override {
    std::lock_guard<std::mutex> guard(lock_);
    connected_ = connected_ || state == jq::kConnectionConnected;
  }
  void log(std::int32_t level, const char* text) override {
    std::lock_guard<std::mutex> guard(lock_);
    lines_.push_back(std::to_string(level) + " " + text);
  }
  bool Connected() {
    std::lock_guard<std::mutex> guard(lock_);
    return connected_;
  }
  std::string Lines() {
    std::lock_guard<std::mutex> guard(lock_);
    std::string all;
    for (const auto& line : lines_) all += line + "\n";
    return all;
  }

 private:
  std::mutex lock_;
  bool connected_ = false;
  std::vector<std::string> lines_;
};

struct RtpPacket {
  int payload_type = 0;
  std::uint16_t sequence = 0;
  std::uint32_t timestamp = 0;
  std::vector<std::uint8_t> payload;
};

// The receiving peer: webrtcbin answering the engine's offer, every RTP
// packet it passes on kept.
class ReceivingPeer {
 public:
  ReceivingPeer() {
    gst_init(nullptr, nullptr);
    pipeline_ = gst_pipeline_new("peer");
    webrtc_ = gst_element_factory_make("webrtcbin", "peer");
    gst_bin_add(GST_BIN(pipeline_), webrtc_);
    g_object_set(webrtc_, "bundle-policy", GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE, nullptr);
    GstWebRTCICE* ice = nullptr;
    g_object_get(webrtc_, "ice-agent", &ice, nullptr);
    gboolean added = FALSE;
    g_signal_emit_by_name(ice, "add-local-ip-address", "127.0.0.1", &added);
    gst_object_unref(ice);
    g_signal_connect(webrtc_, "on-ice-candidate", G_CALLBACK(+[](GstElement*, guint, gchar* line, ReceivingPeer* self) {
                       std::lock_guard<std::mutex> guard(self->lock_);
                       if (line != nullptr) self->candidates_.emplace_back(line);
                     }),
                     this);
    g_signal_connect(webrtc_, "pad-added", G_CALLBACK(+[](GstElement*, GstPad* pad, ReceivingPeer* self) {
                       if (GST_PAD_DIRECTION(pad) == GST_PAD_SRC) self->Keep(pad);
                     }),
                     this);
    gst_element_set_state(pipeline_, GST_STATE_PLAYING);
  }
  ~ReceivingPeer() {
    gst_element_set_state(pipeline_, GST_STATE_NULL);
    g_signal_handlers_disconnect_by_data(webrtc_, this);
    gst_object_unref(pipeline_);
  }

  // The answer to `offer`, its candidates in it (the engine takes no trickle).
  std::string Answer(const std::string& offer) {
    GstSDPMessage* sdp = nullptr;
    gst_sdp_message_new_from_text(offer.c_str(), &sdp);
    GstWebRTCSessionDescription* remote = gst_webrtc_session_description_new(GST_WEBRTC_SDP_TYPE_OFFER, sdp);
    Wait("set-remote-description", remote);
    gst_webrtc_session_description_free(remote);
    GstPromise* created = gst_promise_new();
    g_signal_emit_by_name(webrtc_, "create-answer", nullptr, created);
    gst_promise_wait(created);
    GstWebRTCSessionDescription* answer = nullptr;
    gst_structure_get(gst_promise_get_reply(created), "answer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &answer, nullptr);
    gst_promise_unref(created);
    if (answer == nullptr) return {};
    Wait("set-local-description", answer);
    zeb_test::WaitUntil([this] {
      GstWebRTCICEGatheringState state = GST_WEBRTC_ICE_GATHERING_STATE_NEW;
      g_object_get(webrtc_, "ice-gathering-state", &state, nullptr);
      return state == GST_WEBRTC_ICE_GATHERING_STATE_COMPLETE;
    });
    {
      std::lock_guard<std::mutex> guard(lock_);
      auto* media = const_cast<GstSDPMedia*>(gst_sdp_message_get_media(answer->sdp, 0));
      for (const std::string& line : candidates_) {
        if (line.rfind("candidate:", 0) == 0) gst_sdp_media_add_attribute(media, "candidate", line.c_str() + 10);
      }
    }
    gchar* text = gst_sdp_message_as_text(answer->sdp);
    std::string answer_text = text;
    g_free(text);
    gst_webrtc_session_description_free(answer);
    return answer_text;
  }

  std::vector<RtpPacket> Packets(int payload_type) {
    std::lock_guard<std::mutex> guard(lock_);
    std::vector<RtpPacket> found;
    for (const RtpPacket& packet : packets_) {
      if (packet.payload_type == payload_type) found.push_back(packet);
    }
    return found;
  }

 private:
  void Wait(const char* signal, GstWebRTCSessionDescription* description) {
    GstPromise* promise = gst_promise_new();
    g_signal_emit_by_name(webrtc_, signal, description, promise);
    gst_promise_wait(promise);
    gst_promise_unref(promise);
  }

  void Keep(GstPad* pad) {
    GstElement* sink = gst_element_factory_make("fakesink", nullptr);
    g_object_set(sink, "sync", FALSE, "async", FALSE, nullptr);
    gst_bin_add(GST_BIN(pipeline_), sink);
    gst_element_sync_state_with_parent(sink);
    GstPad* sink_pad = gst_element_get_static_pad(sink, "sink");
    gst_pad_link(pad, sink_pad);
    gst_pad_add_probe(
        sink_pad, GST_PAD_PROBE_TYPE_BUFFER,
        [](GstPad*, GstPadProbeInfo* info, gpointer data) -> GstPadProbeReturn {
          auto* self = static_cast<ReceivingPeer*>(data);
          GstRTPBuffer rtp = GST_RTP_BUFFER_INIT;
          if (!gst_rtp_buffer_map(GST_PAD_PROBE_INFO_BUFFER(info), GST_MAP_READ, &rtp)) return GST_PAD_PROBE_OK;
          RtpPacket packet;
          packet.payload_type = gst_rtp_buffer_get_payload_type(&rtp);
          packet.sequence = gst_rtp_buffer_get_seq(&rtp);
          packet.timestamp = gst_rtp_buffer_get_timestamp(&rtp);
          const auto* payload = static_cast<const std::uint8_t*>(gst_rtp_buffer_get_payload(&rtp));
          packet.payload.assign(payload, payload + gst_rtp_buffer_get_payload_len(&rtp));
          gst_rtp_buffer_unmap(&rtp);
          std::lock_guard<std::mutex> guard(self->lock_);
          self->packets_.push_back(std::move(packet));
          return GST_PAD_PROBE_OK;
        },
        this, nullptr);
    gst_object_unref(sink_pad);
  }

  GstElement* pipeline_ = nullptr;
  GstElement* webrtc_ = nullptr;
  std::mutex lock_;
  std::vector<std::string> candidates_;  // guarded by lock_
  std::vector<RtpPacket> packets_;       // guarded by lock_
};

// The NAL unit types an H.264 RTP payload carries (RFC 6184): a single NAL
// unit's, each of a STAP-A's, and a fragment's (the start fragment only).
std::vector<int> NalTypesOf(const std::vector<std::uint8_t>& payload) {
  if (payload.empty()) return {};
  const int type = payload[0] & 0x1F;
  if (type == 24) {
    std::vector<int> types;
    for (std::size_t at = 1; at + 2 < payload.size();) {
      const std::size_t size = static_cast<std::size_t>(payload[at] << 8 | payload[at + 1]);
      types.push_back(payload[at + 2] & 0x1F);
      at += 2 + size;
    }
    return types;
  }
  if (type == 28) return payload.size() > 1 && (payload[1] & 0x80) != 0 ? std::vector<int>{payload[1] & 0x1F}
                                                                          : std::vector<int>{};
  return {type};
}

class GstEngineWireTest : public ::testing::Test {
 protected:
  void SetUp() override {
    library_ = zp::SharedLibrary::Load(ZEB_RTC_WEBRTC_PATH);
    ASSERT_TRUE(library_);
    create_ = reinterpret_cast<jq::IRtcEngine* (*)()>(library_->Symbol(kRtcCreateExport));
    destroy_ = reinterpret_cast<void (*)(jq::IRtcEngine*)>(library_->Symbol(kRtcDestroyExport));
    ASSERT_NE(create_, nullptr);
    engine_ = create_();
    config_.rtc_config = kLoopbackOnly;
    config_.event_handler = &recorder_;
    config_.logger = &recorder_;
    ASSERT_EQ(engine_->Initialize(&config_), 0);
  }
  void TearDown() override {
    if (engine_ != nullptr) destroy_(engine_);
  }

  // The offer, answered by the peer, and the connection up.
  std::string Connect() {
    const char* offer = nullptr;
    if (engine_->CreateSdp(jq::kSdpOffer, &offer) == 0 || offer == nullptr) return {};
    const std::string offer_text = offer;
    const std::string answer = peer_.Answer(offer_text);
    EXPECT_FALSE(answer.empty());
    EXPECT_EQ(engine_->SetSdp(jq::kSdpAnswer, answer.c_str()), 1);
    EXPECT_TRUE(zeb_test::WaitUntil([this] { return recorder_.Connected(); })) << recorder_.Lines();
    return offer_text;
  }

  std::optional<zp::SharedLibrary> library_;
  jq::IRtcEngine* (*create_)() = nullptr;
  void (*destroy_)(jq::IRtcEngine*) = nullptr;
  jq::IRtcEngine* engine_ = nullptr;
  jq::RtcInitConfig config_;
  Recorder recorder_;
  ReceivingPeer peer_;
};

TEST_F(GstEngineWireTest, TheEncodersH264ArrivesWithoutReservedNalTypesAndOneParameterSetPairPerKeyFrame) {
  RuntimeEncoder encoder;
  ASSERT_TRUE(encoder.Open());
  const std::string offer = Connect();
  ASSERT_FALSE(offer.empty());

  // A key frame, pictures, a key frame asked for, pictures: about half a
  // second of the stream, handed over at its rate.
  std::set<bool> kinds;
  std::optional<std::string> streamed_profile;
  for (int i = 0; i < 30; ++i) {
    const auto frame = encoder.Encode(i == 15);
    ASSERT_TRUE(frame);
    kinds.insert(frame->key);
    if (frame->key && !streamed_profile) {
      streamed_profile = jq::ProfileLevelIdOf(frame->bytes.data(), frame->bytes.size());
    }
    jq::MediaFrame media;
    media.codec = jq::kCodecH264;
    media.frame_type = frame->key ? jq::kFrameKey : jq::kFrameDelta;
    media.data = frame->bytes.data();
    media.size = static_cast<std::uint32_t>(frame->bytes.size());
    media.width = kWidth;
    media.height = kHeight;
    ASSERT_EQ(engine_->SendVideo(&media), 1);
    std::this_thread::sleep_for(16ms);
  }
  ASSERT_EQ(kinds, (std::set<bool>{true, false}));
  // Every picture's packets, up to the last one's marker.
  ASSERT_TRUE(zeb_test::WaitUntil([this] {
    std::set<std::uint32_t> pictures;
    for (const RtpPacket& packet : peer_.Packets(kVideoPayload)) pictures.insert(packet.timestamp);
    return pictures.size() >= 30;
  })) << recorder_.Lines();

  std::map<std::uint32_t, std::vector<int>> units_by_picture;
  std::set<int> packet_forms;
  std::vector<std::string> unwanted;  // "NAL type in packet form"
  for (const RtpPacket& packet : peer_.Packets(kVideoPayload)) {
    ASSERT_FALSE(packet.payload.empty());
    const int form = packet.payload[0] & 0x1F;
    packet_forms.insert(form);
    for (const int type : NalTypesOf(packet.payload)) {
      // 30 and 31 are reserved; 0 (unspecified) is the trailer's empty unit.
      if (type == 30 || type == 31 || type == 0) {
        unwanted.push_back(std::to_string(type) + " in " + std::to_string(form));
      }
      units_by_picture[packet.timestamp].push_back(type);
    }
  }
  EXPECT_TRUE(unwanted.empty()) << unwanted.size() << " unwanted units, the first: " << unwanted.front();
  // The pictures were aggregated and fragmented both, so every form was looked into.
  EXPECT_TRUE(packet_forms.count(24) == 1 && packet_forms.count(28) == 1) << "forms seen: " << packet_forms.size();
  // Per picture: SPS and PPS count, key pictures only.
  std::vector<std::pair<long, long>> key_parameter_sets;
  long delta_parameter_sets = 0;
  for (const auto& [timestamp, units] : units_by_picture) {
    const auto count = [&units = units](int type) {
      return static_cast<long>(std::count(units.begin(), units.end(), type));
    };
    if (count(5) > 0) {
      key_parameter_sets.emplace_back(count(7), count(8));
    } else {
      delta_parameter_sets += count(7) + count(8);
    }
  }
  EXPECT_EQ(key_parameter_sets, (std::vector<std::pair<long, long>>{{1, 1}, {1, 1}}));
  EXPECT_EQ(delta_parameter_sets, 0);

  // The offer names what the parameter sets carry, for the usual stream.
  ASSERT_TRUE(streamed_profile);
  EXPECT_NE(offer.find("profile-level-id=" + *streamed_profile + ";level-asymmetry-allowed=1"), std::string::npos)
      << *streamed_profile << "\n" << offer;
  EXPECT_EQ(offer.find("trickle"), std::string::npos) << offer;
}

// The format line of the offer's payload type for `encoding` ("H265/90000").
std::string FormatLine(const std::string& offer, const std::string& encoding) {
  const std::size_t map = offer.find(" " + encoding + "\r\n");
  if (map == std::string::npos) return {};
  const std::size_t start = offer.rfind("a=rtpmap:", map) + 9;
  const std::string payload = offer.substr(start, map - start);
  const std::size_t line = offer.find("a=fmtp:" + payload + " ");
  return line == std::string::npos ? std::string() : offer.substr(line, offer.find("\r\n", line) - line);
}

// Before any picture, and after the stream's key frames named another level.
TEST_F(GstEngineWireTest, OffersNameTheProfileAndLevelOfTheEncodersStreamForEachCodec) {
  RuntimeEncoder h265(zenc::kCodecHevcGuid);
  ASSERT_TRUE(h265.Open());
  const auto key = h265.Encode(true);
  ASSERT_TRUE(key);
  const auto profile = jq::H265ProfileTierLevelOf(key->bytes.data(), key->bytes.size());
  ASSERT_TRUE(profile);
  const std::int32_t order[] = {jq::kCodecH265, jq::kCodecH264};
  config_.codec_order = order;
  config_.codec_count = 2;
  ASSERT_EQ(engine_->Initialize(&config_), 0);
  const char* sdp = nullptr;
  ASSERT_EQ(engine_->CreateSdp(jq::kSdpOffer, &sdp), 1);
  EXPECT_NE(FormatLine(sdp, "H265/90000").find(jq::H265FormatParameters(*profile)), std::string::npos)
      << FormatLine(sdp, "H265/90000");
  RuntimeEncoder h264;
  ASSERT_TRUE(h264.Open());
  const auto h264_key = h264.Encode(true);
  ASSERT_TRUE(h264_key);
  const auto id = jq::ProfileLevelIdOf(h264_key->bytes.data(), h264_key->bytes.size());
  ASSERT_TRUE(id);
  EXPECT_NE(FormatLine(sdp, "H264/90000").find(jq::H264FormatParameters(*id)), std::string::npos)
      << FormatLine(sdp, "H264/90000");

  // A key frame of a larger stream is handed over (no peer is needed): the
  // next peer connection's offer names its level.
  config_.codec_order = nullptr;
  config_.codec_count = 0;
  ASSERT_EQ(engine_->Initialize(&config_), 0);
  std::vector<std::uint8_t> larger = h264_key->bytes;
  for (std::size_t at = 0; at + 7 < larger.size(); ++at) {
    if (larger[at] == 0 && larger[at + 1] == 1 && (larger[at + 2] & 0x1F) == 7) {
      larger[at + 5] = 0x2a;  // level 4.2
      break;
    }
  }
  jq::MediaFrame frame;
  frame.codec = jq::kCodecH264;
  frame.frame_type = jq::kFrameKey;
  frame.data = larger.data();
  frame.size = static_cast<std::uint32_t>(larger.size());
  ASSERT_EQ(engine_->SendVideo(&frame), 1);
  ASSERT_EQ(engine_->Initialize(&config_), 0);
  ASSERT_EQ(engine_->CreateSdp(jq::kSdpOffer, &sdp), 1);
  EXPECT_NE(FormatLine(sdp, "H264/90000").find(jq::H264FormatParameters(id->substr(0, 4) + "2a")), std::string::npos)
      << FormatLine(sdp, "H264/90000");
}

TEST_F(GstEngineWireTest, SoundTimestampsStepByTheSamplesOfEachPacketHoweverUnevenlyTheyCome) {
  ASSERT_FALSE(Connect().empty());
  // One second of 10 ms packets, handed over 4 and 16 ms apart in turn.
  const std::vector<std::uint8_t> silence(1920, 0);
  jq::MediaFrame packet;
  packet.data = silence.data();
  packet.size = static_cast<std::uint32_t>(silence.size());
  packet.channels = 2;
  packet.sample_rate = 48000;
  // The hand-overs follow a fixed schedule, so a late wake-up is caught up
  // at once, as a capture thread's held-back packets are. Only a machine so
  // loaded that this thread fell behind for longer than the clock waits
  // makes a real gap, which the engine must then log as one.
  const auto start = std::chrono::steady_clock::now();
  auto due = start;
  std::chrono::steady_clock::duration latest = {};
  for (int i = 0; i < 100; ++i) {
    latest = std::max(latest, std::chrono::steady_clock::now() - due);
    ASSERT_EQ(engine_->SendAudio(&packet), 1);
    due += i % 2 == 0 ? 4ms : 16ms;
    std::this_thread::sleep_until(due);
  }
  ASSERT_TRUE(zeb_test::WaitUntil([this] { return peer_.Packets(kAudioPayload).size() >= 45; }))
      << recorder_.Lines();
  std::vector<RtpPacket> sound = peer_.Packets(kAudioPayload);
  std::map<std::uint32_t, int> steps;
  for (std::size_t i = 1; i < sound.size(); ++i) {
    if (static_cast<std::uint16_t>(sound[i].sequence - sound[i - 1].sequence) != 1) continue;  // a lost packet
    ++steps[sound[i].timestamp - sound[i - 1].timestamp];
  }
  std::string seen;  // "step x times" of every step seen
  for (const auto& [step, times] : steps) seen += std::to_string(step) + " x" + std::to_string(times) + " ";
  EXPECT_GE(steps[960], 40) << seen;
  const std::string lines = recorder_.Lines();
  if (latest < jq::SampleClock::kGapTolerance) {
    EXPECT_EQ(steps.size(), 1u) << seen;
    EXPECT_EQ(lines.find("resynchronised"), std::string::npos) << lines;
    return;
  }
  // This thread itself stalled: each step other than 960 must be a gap the
  // engine logged.
  std::size_t odd = 0;
  for (const auto& [step, times] : steps) odd += step == 960 ? 0 : times;
  std::size_t logged = 0;
  for (auto at = lines.find("resynchronised"); at != std::string::npos; at = lines.find("resynchronised", at + 1)) {
    ++logged;
  }
  EXPECT_LE(odd, logged) << seen << lines;
}

}  // namespace
