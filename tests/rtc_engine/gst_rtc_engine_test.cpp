// The WebRTC engine library through its entry points, without a peer: what
// its offer carries, which calls it refuses, and that the agent's wrapper
// loads it exactly as the loop-back one.
#include <gtest/gtest.h>

#include <glib.h>

#include <functional>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ClientBusinessHandler/RtcEngineWrapper.h"
#include "GSM_GS.pb.h"
#include "libs/rtc_engine/RtcEngine.h"
#include "platform/shared_library.h"
#include "support/process_resources.h"
#include "support/resident_memory.h"
#include "support/sanitizer.h"
#include "support/wait_until.h"

namespace {

namespace zp = Zephorama::platform;

// ICE stays on loopback, whatever interfaces the machine has; the signalling
// waits are long enough for a loaded machine.
constexpr const char* kLoopbackOnly = "Zeb-IceLocalAddresses/127.0.0.1/Zeb-SignalingLimitMs/60000/";

class Recorder final : public jq::IRtcEngineEventHandler, public jq::ILogger {
 public:
  void OnSelectEncoder(std::int32_t codec) override {
    std::lock_guard<std::mutex> guard(lock_);
    codecs_.push_back(codec);
    event_thread_ = std::this_thread::get_id();
  }
  void OnError(std::int32_t code, const char* text) override {
    std::lock_guard<std::mutex> guard(lock_);
    errors_.push_back(std::to_string(code) + " " + text);
  }
  void log(std::int32_t level, const char* text) override {
    std::lock_guard<std::mutex> guard(lock_);
    lines_.push_back(std::to_string(level) + " " + text);
  }
  std::vector<std::int32_t> Codecs() {
    std::lock_guard<std::mutex> guard(lock_);
    return codecs_;
  }
  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> guard(lock_);
    return lines_;
  }
  std::vector<std::string> Errors() {
    std::lock_guard<std::mutex> guard(lock_);
    return errors_;
  }
  std::thread::id EventThread() {
    std::lock_guard<std::mutex> guard(lock_);
    return event_thread_;
  }

 private:
  std::mutex lock_;
  std::vector<std::int32_t> codecs_;
  std::vector<std::string> lines_;
  std::vector<std::string> errors_;
  std::thread::id event_thread_;
};

class GstRtcEngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    config_.rtc_config = kLoopbackOnly;
    library_ = zp::SharedLibrary::Load(ZEB_RTC_WEBRTC_PATH);
    ASSERT_TRUE(library_);
    create_ = reinterpret_cast<jq::IRtcEngine* (*)()>(library_->Symbol(kRtcCreateExport));
    destroy_ = reinterpret_cast<void (*)(jq::IRtcEngine*)>(library_->Symbol(kRtcDestroyExport));
    ASSERT_NE(create_, nullptr);
    ASSERT_NE(destroy_, nullptr);
    engine_ = create_();
    ASSERT_NE(engine_, nullptr);
  }
  void TearDown() override {
    if (engine_ != nullptr) destroy_(engine_);
  }

  std::int32_t Initialize() {
    config_.event_handler = &recorder_;
    config_.logger = &recorder_;
    return engine_->Initialize(&config_);
  }

  std::string Offer() {
    const char* sdp = nullptr;
    if (engine_->CreateSdp(jq::kSdpOffer, &sdp) == 0 || sdp == nullptr) return {};
    return sdp;
  }

  // Every call that needs a session or a peer, with what it returned.
  std::vector<std::int32_t> EveryCall() {
    const std::uint8_t bytes[6] = {0, 0, 0, 1, 0x65, 0};
    jq::MediaFrame h264;
    h264.data = bytes;
    h264.size = sizeof(bytes);
    jq::MediaFrame hevc = h264;
    hevc.codec = jq::kCodecH265;
    jq::MediaFrame odd_audio = h264;
    odd_audio.size = 5;
    jq::DataChannelMessage message;
    message.data = bytes;
    message.size = sizeof(bytes);
    const char* sdp = nullptr;
    return {engine_->CreateSdp(jq::kSdpAnswer, &sdp), engine_->SetSdp(jq::kSdpOffer, "v=0\r\n"),
            engine_->SetSdp(jq::kSdpAnswer, "not a description"), engine_->SendVideo(&hevc),
            engine_->SendVideo(nullptr), engine_->SendAudio(&odd_audio), engine_->SendMessage(&message)};
  }

  std::optional<zp::SharedLibrary> library_;
  jq::IRtcEngine* (*create_)() = nullptr;
  void (*destroy_)(jq::IRtcEngine*) = nullptr;
  jq::IRtcEngine* engine_ = nullptr;
  jq::RtcInitConfig config_;
  Recorder recorder_;
};

// Plain NACK with RTX beside the picture-loss request: a single lost packet is
// resent rather than answered with a key frame.
TEST_F(GstRtcEngineTest, OfferCarriesH264WithRetransmissionOpusTheDataChannelAndItsCandidates) {
  ASSERT_EQ(Initialize(), 0);
  const std::string offer = Offer();
  for (const char* part : {"m=video ", "a=rtpmap:96 H264/90000", "packetization-mode=1", "a=rtcp-fb:96 nack pli",
                           "a=rtcp-fb:96 nack\r\n", "rtx/90000", "apt=96",
                           "m=audio ", "OPUS/48000/2", "m=application ", "webrtc-datachannel",
                           "a=max-message-size:65535\r\n", "a=sendonly",
                           "a=candidate:", "a=end-of-candidates"}) {
    EXPECT_NE(offer.find(part), std::string::npos) << part << " missing from\n" << offer;
  }
  EXPECT_TRUE(zeb_test::WaitUntil([&] {
    for (const auto& line : recorder_.Lines()) {
      if (line.rfind("1 offer made with ", 0) == 0) return true;
    }
    return false;
  }));
}

TEST_F(GstRtcEngineTest, RefusesWhatItCannotCarryAndEverythingWithoutASession) {
  const std::vector<std::int32_t> refused(7, 0);
  EXPECT_EQ(EveryCall(), refused);  // before Initialize
  EXPECT_EQ(engine_->StartA(), 0);
  EXPECT_NE(engine_->Initialize(nullptr), 0);
  config_.event_handler = nullptr;
  EXPECT_NE(engine_->Initialize(&config_), 0);

  ASSERT_EQ(Initialize(), 0);
  EXPECT_EQ(EveryCall(), refused);
  EXPECT_EQ(engine_->StartA() + engine_->StartB() + engine_->StopA() + engine_->StopB(), 4);
  // Frames before the peer is connected are accepted and dropped: a queued
  // frame would reach the peer stale.
  const std::uint8_t bytes[4] = {0, 0, 0, 1};
  jq::MediaFrame frame;
  frame.data = bytes;
  frame.size = sizeof(bytes);
  EXPECT_EQ(engine_->SendVideo(&frame), 1);
  EXPECT_EQ(engine_->SendAudio(&frame), 1);

  engine_->Release();
  EXPECT_EQ(EveryCall(), refused);
  EXPECT_EQ(engine_->StopB(), 0);
}

// An answer that accepts the offer as it stands (no peer behind it).
std::string AnswerTo(std::string offer) {
  auto replace_all = [&offer](const std::string& from, const std::string& to) {
    for (std::size_t at = offer.find(from); at != std::string::npos; at = offer.find(from, at + to.size())) {
      offer.replace(at, from.size(), to);
    }
  };
  replace_all("a=setup:actpass", "a=setup:active");
  replace_all("a=sendonly", "a=recvonly");
  return offer;
}

// The video section maps the playout-delay extension beside the
// transport-wide sequence number, each under its own id; the configuration
// can leave it out.
TEST_F(GstRtcEngineTest, TheOfferAsksThePeerToShowEachPictureAtOnceUnlessConfiguredOff) {
  constexpr char kPlayoutDelay[] = " http://www.webrtc.org/experiments/rtp-hdrext/playout-delay\r\n";
  constexpr char kSequence[] = " http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01\r\n";
  ASSERT_EQ(Initialize(), 0);
  const std::string offer = Offer();
  const std::size_t video = offer.find("m=video ");
  ASSERT_NE(video, std::string::npos) << offer;
  const std::string section = offer.substr(video, offer.find("m=", video + 1) - video);
  // The id of the extmap line that ends with `uri`, or empty.
  auto id_of = [&section](const char* uri) {
    const std::size_t at = section.find(uri);
    if (at == std::string::npos) return std::string();
    const std::size_t line = section.rfind("a=extmap:", at);
    return line == std::string::npos ? std::string() : section.substr(line + 9, at - line - 9);
  };
  const std::string delay_id = id_of(kPlayoutDelay);
  EXPECT_FALSE(delay_id.empty()) << offer;
  EXPECT_FALSE(id_of(kSequence).empty()) << offer;
  EXPECT_NE(delay_id, id_of(kSequence));
  // An answer that keeps it puts it on the video packets under its id.
  EXPECT_EQ(engine_->SetSdp(jq::kSdpAnswer, AnswerTo(offer).c_str()), 1);
  EXPECT_TRUE(zeb_test::WaitUntil([&] {
    for (const auto& line : recorder_.Lines()) {
      if (line == "1 video packets ask for no playout delay, extension id " + delay_id) return true;
    }
    return false;
  }));
  engine_->Release();

  config_.rtc_config = "Zeb-IceLocalAddresses/127.0.0.1/Zeb-SignalingLimitMs/60000/Zeb-PlayoutDelay/off/";
  ASSERT_EQ(Initialize(), 0);
  const std::string without = Offer();
  EXPECT_EQ(without.find("playout-delay"), std::string::npos) << without;
  EXPECT_NE(without.find(kSequence), std::string::npos) << without;
  EXPECT_EQ(engine_->SetSdp(jq::kSdpAnswer, AnswerTo(without).c_str()), 1);
  EXPECT_TRUE(zeb_test::WaitUntil([&] {
    for (const auto& line : recorder_.Lines()) {
      if (line == "1 the answer takes no playout-delay extension") return true;
    }
    return false;
  }));
}

TEST_F(GstRtcEngineTest, TheAnswersVideoCodecRaisesTheEncoderSelectionOnTheEnginesThread) {
  ASSERT_EQ(Initialize(), 0);
  const std::string offer = Offer();
  ASSERT_FALSE(offer.empty());
  EXPECT_EQ(engine_->SetSdp(jq::kSdpAnswer, AnswerTo(offer).c_str()), 1);
  ASSERT_TRUE(zeb_test::WaitUntil([&] { return !recorder_.Codecs().empty(); }));
  EXPECT_EQ(recorder_.Codecs(), std::vector<std::int32_t>{jq::kCodecH264});
  EXPECT_NE(recorder_.EventThread(), std::this_thread::get_id());
  engine_->Release();
}

// The answer's lines, its sections split at each "m=" line; `edit` may
// change or drop (empty result) each line of a section, given its media.
std::string EditAnswer(const std::string& answer,
                       const std::function<std::string(const std::string& media, const std::string& line)>& edit) {
  std::istringstream lines(answer);
  std::string out;
  std::string media = "session";
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.rfind("m=", 0) == 0) media = line.substr(2, line.find(' ') - 2);
    const std::string kept = edit(media, line);
    if (!kept.empty()) out += kept + "\r\n";
  }
  return out;
}

// A player without the offer's video codecs answers, as a browser without
// its H.264 decoder does; each such answer is refused before it is applied,
// with the reason raised as an error, and the offer still takes the good
// answer that follows.
TEST_F(GstRtcEngineTest, AnAnswerWithoutTheOffersVideoIsRefusedWithItsReason) {
  ASSERT_EQ(Initialize(), 0);
  const std::string offer = Offer();
  ASSERT_FALSE(offer.empty());
  const std::string accepted = AnswerTo(offer);
  // Video rejected, with no transport of its own, and no bundle: audio and
  // data sections stand alone.
  const std::string video_rejected_alone = EditAnswer(accepted, [](const std::string& media, const std::string& line) {
    if (line.rfind("a=group:BUNDLE", 0) == 0 || line == "a=bundle-only") return std::string();
    if (line.rfind("m=", 0) == 0) {
      const std::string rest = line.substr(line.find(' ', 2));
      return "m=" + media + (media == "video" ? " 0" : " 9") + rest.substr(rest.find(' ', 1));
    }
    if (media != "video") return line;
    return line.rfind("c=", 0) == 0 || line.rfind("a=mid:", 0) == 0 ? line : std::string();
  });
  // Video rejected inside the bundle, its transport lines kept.
  const std::string video_rejected_bundled = EditAnswer(accepted, [](const std::string&, const std::string& line) {
    return line.rfind("m=video 9 ", 0) == 0 ? "m=video 0 " + line.substr(10) : line;
  });
  // The video section's first format is a codec the offer does not name.
  const std::string foreign_codec = EditAnswer(accepted, [](const std::string& media, const std::string& line) {
    if (media != "video") return line;
    if (line.rfind("m=video ", 0) == 0) return std::string("m=video 9 UDP/TLS/RTP/SAVPF 120");
    if (line.rfind("a=rtpmap:", 0) == 0 || line.rfind("a=fmtp:", 0) == 0 || line.rfind("a=rtcp-fb:", 0) == 0) {
      return std::string();
    }
    return line.rfind("a=mid:", 0) == 0 ? line + "\r\na=rtpmap:120 VP8/90000" : line;
  });
  const struct {
    const char* name;
    std::string answer;
    const char* reason;
  } cases[] = {
      {"video rejected, no bundle", video_rejected_alone, "rejects the video"},
      {"video rejected in the bundle", video_rejected_bundled, "rejects the video"},
      {"foreign video codec", foreign_codec, "no video codec of the offer"},
      {"not a description", "v=0 a player's bytes", "not a session description"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t errors = recorder_.Errors().size();
    EXPECT_EQ(engine_->SetSdp(jq::kSdpAnswer, c.answer.c_str()), 0) << c.answer;
    ASSERT_TRUE(zeb_test::WaitUntil([&] { return recorder_.Errors().size() == errors + 1; }));
    const std::string error = recorder_.Errors().back();
    EXPECT_EQ(error.rfind(std::to_string(jq::kErrorAnswer) + " answer refused: ", 0), 0u) << error;
    EXPECT_NE(error.find(c.reason), std::string::npos) << error;
  }
  EXPECT_TRUE(recorder_.Codecs().empty());
  EXPECT_EQ(engine_->SetSdp(jq::kSdpAnswer, accepted.c_str()), 1);
  EXPECT_TRUE(zeb_test::WaitUntil([&] { return recorder_.Codecs() == std::vector<std::int32_t>{jq::kCodecH264}; }));
  engine_->Release();
}

// GLib's criticals and warnings while it lives (GStreamer's assertions
// among them: under fatal criticals each would end the agent).
class GlibWarnings {
 public:
  GlibWarnings() { previous_ = g_log_set_default_handler(&GlibWarnings::Note, this); }
  ~GlibWarnings() { g_log_set_default_handler(previous_, nullptr); }
  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> guard(lock_);
    return lines_;
  }

 private:
  static void Note(const gchar* domain, GLogLevelFlags level, const gchar* text, gpointer self) {
    if ((level & (G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_WARNING | G_LOG_LEVEL_ERROR)) == 0) return;
    auto& warnings = *static_cast<GlibWarnings*>(self);
    std::lock_guard<std::mutex> guard(warnings.lock_);
    warnings.lines_.push_back(std::string(domain != nullptr ? domain : "") + ": " + (text != nullptr ? text : ""));
  }
  GLogFunc previous_ = nullptr;
  std::mutex lock_;
  std::vector<std::string> lines_;
};

// A player's answer that is empty or is no description at all is refused
// before GStreamer's parser sees it (which asserts on an empty text), with
// the reason raised as an error; the good answer that follows is taken.
TEST_F(GstRtcEngineTest, AnEmptyOrUnparsableAnswerIsRefusedBeforeGStreamerSeesIt) {
  GlibWarnings warnings;
  ASSERT_EQ(Initialize(), 0);
  const std::string offer = Offer();
  ASSERT_FALSE(offer.empty());
  const struct {
    const char* answer;
    const char* reason;
  } cases[] = {
      {"", "it is empty"},
      {"\r\n", "does not begin with"},
      {"m=video 9 UDP/TLS/RTP/SAVPF 96\r\n", "does not begin with"},
      {"not a description", "does not begin with"},
      {"v=0\r\n", "not a session description"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    const std::size_t errors = recorder_.Errors().size();
    EXPECT_EQ(engine_->SetSdp(jq::kSdpAnswer, c.answer), 0);
    ASSERT_TRUE(zeb_test::WaitUntil([&] { return recorder_.Errors().size() == errors + 1; }));
    EXPECT_NE(recorder_.Errors().back().find(c.reason), std::string::npos) << recorder_.Errors().back();
  }
  EXPECT_EQ(engine_->SetSdp(jq::kSdpAnswer, AnswerTo(offer).c_str()), 1);
  EXPECT_TRUE(zeb_test::WaitUntil([&] { return recorder_.Codecs() == std::vector<std::int32_t>{jq::kCodecH264}; }));
  engine_->Release();
  EXPECT_EQ(warnings.Lines(), std::vector<std::string>());
}

TEST_F(GstRtcEngineTest, HevcIsOfferedInTheAgentsOrderAndCarriedWhenTheAnswerChoosesIt) {
  const std::int32_t order[] = {jq::kCodecH265, jq::kCodecH264};
  config_.codec_order = order;
  config_.codec_count = 2;
  ASSERT_EQ(Initialize(), 0);
  const std::string offer = Offer();
  const std::size_t video = offer.find("m=video ");
  ASSERT_NE(video, std::string::npos);
  // The codecs in the agent's order, then a retransmission payload for each.
  EXPECT_EQ(offer.substr(video, offer.find("\r\n", video) - video), "m=video 9 UDP/TLS/RTP/SAVPF 98 96 97 99");
  for (const char* part : {"a=rtpmap:98 H265/90000", "a=rtpmap:96 H264/90000", "a=rtpmap:97 rtx/90000",
                           "a=fmtp:97 apt=98", "a=rtpmap:99 rtx/90000", "a=fmtp:99 apt=96"}) {
    EXPECT_NE(offer.find(part), std::string::npos) << part << " missing from\n" << offer;
  }

  EXPECT_EQ(engine_->SetSdp(jq::kSdpAnswer, AnswerTo(offer).c_str()), 1);
  ASSERT_TRUE(zeb_test::WaitUntil([&] { return !recorder_.Codecs().empty(); }));
  EXPECT_EQ(recorder_.Codecs(), std::vector<std::int32_t>{jq::kCodecH265});
  const std::uint8_t bytes[4] = {0, 0, 0, 1};
  jq::MediaFrame frame;
  frame.data = bytes;
  frame.size = sizeof(bytes);
  frame.codec = jq::kCodecH265;
  EXPECT_EQ(engine_->SendVideo(&frame), 1);
  frame.codec = jq::kCodecH264;
  EXPECT_EQ(engine_->SendVideo(&frame), 0);  // not the codec the peer chose
  engine_->Release();
}

TEST_F(GstRtcEngineTest, NatModeOffersTheFixedLocalPortAndThePublicAddress) {
  config_.net_mode = jq::kNetModeNat;
  config_.local_port = 47311;
  config_.nat_port = 53011;
  config_.nat_address = "203.0.113.7";
  ASSERT_EQ(Initialize(), 0);
  const std::string offer = Offer();
  EXPECT_NE(offer.find(" 203.0.113.7 53011 typ host"), std::string::npos) << offer;
  std::size_t host_candidates = 0;
  for (std::size_t at = offer.find("a=candidate:"); at != std::string::npos; at = offer.find("a=candidate:", at + 1)) {
    const std::string line = offer.substr(at, offer.find("\r\n", at) - at);
    if (line.find("203.0.113.7") != std::string::npos || line.find(" UDP ") == std::string::npos) continue;
    ++host_candidates;
    EXPECT_NE(line.find(" 47311 typ host"), std::string::npos) << line;
  }
  EXPECT_GT(host_candidates, 0u);
}

// Candidate addresses of an offer, UDP only.
std::vector<std::string> CandidateAddresses(const std::string& offer) {
  std::vector<std::string> addresses;
  for (std::size_t at = offer.find("a=candidate:"); at != std::string::npos; at = offer.find("a=candidate:", at + 1)) {
    std::istringstream fields(offer.substr(at, offer.find("\r\n", at) - at));
    std::string foundation, component, transport, priority, address;
    fields >> foundation >> component >> transport >> priority >> address;
    if (transport == "UDP") addresses.push_back(address);
  }
  return addresses;
}

struct LocalSocket {
  std::string address;  // as the kernel shows it: hex words, e.g. 0100007F for 127.0.0.1
  unsigned port = 0;
  bool loopback = false;
};

// The IPv4 and IPv6 sockets this process holds, with the local address each
// is bound to (the namespace's tables list every process's sockets: only the
// inodes among this process's descriptors are taken).
std::vector<LocalSocket> OwnInetSockets() {
  std::set<std::string> inodes;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    const std::string target = std::filesystem::read_symlink(entry.path(), error).string();
    if (!error && target.rfind("socket:[", 0) == 0) inodes.insert(target.substr(8, target.size() - 9));
  }
  std::vector<LocalSocket> sockets;
  for (const char* table : {"/proc/self/net/tcp", "/proc/self/net/udp", "/proc/self/net/tcp6", "/proc/self/net/udp6"}) {
    std::ifstream lines(table);
    std::string line;
    std::getline(lines, line);  // the column names
    while (std::getline(lines, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
      if (inodes.count(inode) == 0) continue;
      LocalSocket socket;
      socket.address = local.substr(0, local.find(':'));
      socket.port = static_cast<unsigned>(std::stoul(local.substr(local.find(':') + 1), nullptr, 16));
      // 127.x.x.x (its first byte is the last of the little-endian word),
      // ::1, or 127.x.x.x mapped into IPv6.
      const std::string& a = socket.address;
      socket.loopback = (a.size() == 8 && a.substr(6) == "7F") || a == "00000000000000000000000001000000" ||
                        (a.size() == 32 && a.substr(0, 16) == "0000000000000000" && a.substr(16, 8) == "FFFF0000" &&
                         a.substr(30) == "7F");
      sockets.push_back(socket);
    }
  }
  return sockets;
}

// The offer's candidates and the sockets behind them stay on the configured
// addresses; the ICE library's UPnP gateway search, which would listen on
// and multicast to every interface (SSDP, port 1900), stays off.
TEST_F(GstRtcEngineTest, TheRtcConfigurationKeepsIceAndItsSocketsOnChosenLocalAddresses) {
  for (const char* rtc_config : {"Zeb-IceLocalAddresses/127.0.0.1/Zeb-SignalingLimitMs/60000/",
                                 "WebRTC-Other/Enabled/Zeb-SignalingLimitMs/60000/Zeb-IceLocalAddresses/127.0.0.1/"}) {
    config_.rtc_config = rtc_config;
    ASSERT_EQ(Initialize(), 0);
    const std::vector<std::string> addresses = CandidateAddresses(Offer());
    EXPECT_FALSE(addresses.empty()) << rtc_config;
    for (const std::string& address : addresses) EXPECT_EQ(address, "127.0.0.1") << rtc_config;
    const std::vector<LocalSocket> sockets = OwnInetSockets();
    EXPECT_FALSE(sockets.empty()) << rtc_config;
    for (const LocalSocket& socket : sockets) {
      EXPECT_TRUE(socket.loopback) << rtc_config << ": a socket on " << socket.address << ":" << socket.port;
      EXPECT_NE(socket.port, 1900u) << rtc_config << ": an SSDP socket on " << socket.address;
    }
    engine_->Release();
  }
}

// Every offer builds a peer connection (a pipeline, its bus, two main
// contexts with their threads and wake-ups, the ICE agent and its sockets);
// the next one, or the release, must give all of it back: after 150 the
// process holds what it held after the first, and the release gives back
// what the last one held.
TEST_F(GstRtcEngineTest, OffersGiveBackTheDescriptorsThreadsAndMemoryTheyTook) {
  ASSERT_EQ(Initialize(), 0);
  ASSERT_FALSE(Offer().empty());
  const std::size_t descriptors = zeb_test::OpenDescriptors();
  const std::size_t threads = zeb_test::Threads();
  const std::size_t resident = zeb_test::ResidentBytes();
  for (int offer = 2; offer <= 150; ++offer) {
    ASSERT_EQ(Initialize(), 0) << "offer " << offer;
    ASSERT_FALSE(Offer().empty()) << "offer " << offer;
  }
  // The last peer's streaming threads may still be winding down.
  EXPECT_TRUE(zeb_test::WaitUntil([&] {
    return zeb_test::OpenDescriptors() <= descriptors + 3 && zeb_test::Threads() <= threads + 3;
  })) << "after the first offer: " << descriptors << " descriptors, " << threads << " threads; after 150: "
      << zeb_test::OpenDescriptors() << ", " << zeb_test::Threads();
  // The sanitizers keep freed memory: AddressSanitizer in its quarantine,
  // ThreadSanitizer in the caches of its allocator, which under it serves
  // GLib's blocks too (33 MB more after 150 offers in one run).
  if (zeb_test::kSanitizer.empty()) {
    EXPECT_LT(zeb_test::ResidentBytes(), resident + 24u * 1024u * 1024u) << "resident after the first offer: "
                                                                        << resident;
  }
  engine_->Release();
  EXPECT_TRUE(zeb_test::WaitUntil([&] { return zeb_test::OpenDescriptors() + 4 <= descriptors; }))
      << descriptors << " descriptors with a peer, " << zeb_test::OpenDescriptors() << " after its release";
}

// GLib ends the process when a main context finds no descriptor for its
// wake-up: a peer connection that could not have its descriptors is refused
// with the reason instead, and the next one is built once they are back.
TEST_F(GstRtcEngineTest, RefusesAPeerConnectionThatCouldNotHaveItsDescriptors) {
  ASSERT_EQ(Initialize(), 0);  // GStreamer is up: what it keeps is already open
  engine_->Release();
  {
    const zeb_test::ScopedOpenFilesLimit limit(zeb_test::OpenDescriptors() + 3);
    EXPECT_NE(Initialize(), 0);
    EXPECT_EQ(Offer(), "");
  }
  EXPECT_TRUE(zeb_test::WaitUntil([&] {
    for (const auto& line : recorder_.Lines()) {
      if (line.rfind("3 rtc session cannot be created: only ", 0) == 0 &&
          line.find(" of 64 descriptors can be opened (Too many open files, open-files limit ") != std::string::npos) {
        return true;
      }
    }
    return false;
  }));
  ASSERT_EQ(Initialize(), 0);
  EXPECT_NE(Offer().find("a=candidate:"), std::string::npos);
}

TEST(GstRtcEngineWrapper, TheAgentsWrapperLoadsItAndGetsAnOffer) {
  namespace zg = Zephorama::GAMESERVER;
  zg::RtcEngineWrapper wrapper(ZEB_RTC_WEBRTC_PATH);
  ASSERT_TRUE(wrapper.LoadRtcLibrary());
  EXPECT_NE(wrapper.Version().find("GStreamer"), std::string::npos);
  zg::RtcEventHandlers handlers;
  NUX::PROTOCOLS::GSMStartGame order;
  order.mutable_rtc_spec()->set_rtc_config(kLoopbackOnly);
  ASSERT_TRUE(wrapper.Init(9, order, handlers));
  const std::optional<std::string> offer = wrapper.CreateSdp(9);
  ASSERT_TRUE(offer);
  EXPECT_NE(offer->find("H264/90000"), std::string::npos);
  EXPECT_TRUE(wrapper.StartA(9) && wrapper.StartB(9) && wrapper.StopA(9) && wrapper.StopB(9));
  wrapper.ReleaseAndUnload();
}

}  // namespace
