// The media path end to end: on a private Xvfb server the test game paints
// numbered colour-bar frames; the game proxy (in process, with its real
// media objects) captures the desktop through the X11 backend and encodes
// it with the real encoder runtime (x264, or x265); the frames go through
// the callback table and the IO handler's output gate to the core, whose
// session handler hands them to the loop-back RTC engine. The engine's
// record is decoded with libavcodec and checked: the first frame is an IDR,
// the frame numbers increase, the bars keep their colours, a size order
// changes the picture size, a player's key-frame request gives an IDR, and
// nothing fails to decode. Variants: a still desktop still gives the
// channel's rate; two channels (720p H.264, 540p HEVC) at once; a burst of
// picture-loss requests gives one key frame; a player's latency-tested
// click marks the next frame.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <stdlib.h>
#include <thread>
#include <vector>

#include "ClientBusinessHandler/ClientBusinessHandler.h"
#include "ClientBusinessHandler/ClientContext.h"
#include "ClientBusinessHandler/RtcEngineWrapper.h"
#include "GSINNER.pb.h"
#include "GameProxy/CFBCGameProxy.h"
#include "GameProxy/CGameProxy.h"
#include "GameProxy/CGameXmlConfig.h"
#include "GameProxy/FBCObjectEx/CGameCursor.h"
#include "GameProxy/FBCObjectEx/DesktopEncoderFactory.h"
#include "common/DebugInfoSettings.h"
#include "common/DelayTestInfo.h"
#include "fbcobjectex/av_decoder.h"
#include "tests/rtc_loopback/RtcLoopbackControl.h"
#include "platform/child_process.h"
#include "tests/doubles/synthetic_desktop.h"
#include "platform/media/x11_duplication.h"
#include "platform/shared_library.h"
#include "sdk_zeb.pb.h"
#include "sdk_zeb_usb_map.pb.h"
#include "src/CGSIOHandler.h"
#include "src/CVideoStreamChannelMgr.h"
#include "support/files.h"
#include "support/program_processes.h"
#include "support/reserved_port.h"
#include "support/runtime_log_capture.h"
#include "support/temp_folder.h"
#include "tests/src/bridge_fakes.h"
#include "tests/src/core_fixture.h"
#include "tests/src/in_process_agent.h"
#include "tests/integration/agent_fixture.h"
#include "support/websocket_test_client.h"
// Xlib defines Status: after the protobuf headers.
#include "support/xvfb_server.h"

namespace {

using namespace e2e_test;
namespace fs = std::filesystem;
namespace q9 = Q9::PROTOCOLS;
namespace nux = NUX::PROTOCOLS;
namespace zp = Zephorama::platform;

constexpr std::int64_t kPlayer = 4242;
constexpr std::uint32_t kBarColours[4] = {0xFF0000, 0x00FF00, 0x0000FF, 0xFFFFFF};

jq::ILoopbackControl* LoopbackControl() {
  static auto library = zp::SharedLibrary::Load(ZEB_RTC_LOOPBACK_PATH);
  if (!library) return nullptr;
  auto get = reinterpret_cast<jq::ILoopbackControl* (*)()>(library->Symbol(kRtcLoopbackControlExport));
  return get != nullptr ? get() : nullptr;
}

std::uint8_t Clamp(int value) { return static_cast<std::uint8_t>(std::clamp(value, 0, 255)); }

// The decoded picture as BGRA (BT.709, limited range: what the streams declare).
std::vector<std::uint8_t> Bgra(const fbc_test::DecodedPicture& p) {
  std::vector<std::uint8_t> out(static_cast<std::size_t>(p.width) * p.height * 4);
  for (int y = 0; y < p.height; ++y) {
    for (int x = 0; x < p.width; ++x) {
      const int c = p.Y(x, y) - 16;
      const int d = p.U(x, y) - 128;
      const int e = p.V(x, y) - 128;
      std::uint8_t* px = &out[(static_cast<std::size_t>(y) * p.width + x) * 4];
      px[2] = Clamp((298 * c + 459 * e + 128) >> 8);
      px[1] = Clamp((298 * c - 55 * d - 136 * e + 128) >> 8);
      px[0] = Clamp((298 * c + 541 * d + 128) >> 8);
      px[3] = 255;
    }
  }
  return out;
}

struct Seen {
  int width = 0;
  int height = 0;
  bool key = false;
  std::optional<std::uint32_t> stamp;
  std::uint32_t bars[4] = {};
};

Seen Look(const fbc_test::DecodedPicture& p) {
  Seen seen{p.width, p.height, p.key, std::nullopt, {}};
  const std::vector<std::uint8_t> bgra = Bgra(p);
  const zp::DesktopImage image{bgra.data(), static_cast<std::size_t>(p.width) * 4, static_cast<std::uint32_t>(p.width),
                               static_cast<std::uint32_t>(p.height)};
  seen.stamp = zp::SyntheticDesktop::ReadFrameStamp(image);
  for (int bar = 0; bar < 4; ++bar) {
    const int x = (2 * bar + 1) * p.width / 8;
    const int y = p.height * 2 / 3;
    const std::uint8_t* px = &bgra[(static_cast<std::size_t>(y) * p.width + x) * 4];
    seen.bars[bar] = (std::uint32_t{px[2]} << 16) | (std::uint32_t{px[1]} << 8) | px[0];
  }
  return seen;
}

bool Near(std::uint32_t a, std::uint32_t b, int tolerance) {
  for (int shift = 0; shift <= 16; shift += 8) {
    const int x = static_cast<int>((a >> shift) & 0xFF);
    const int y = static_cast<int>((b >> shift) & 0xFF);
    if (std::abs(x - y) > tolerance) return false;
  }
  return true;
}

struct Decoded {
  std::vector<Seen> pictures;
  int errors = 0;
};

Decoded DecodeAll(const std::vector<std::string>& frames, bool hevc) {
  fbc_test::AvDecoder decoder(hevc);
  for (const std::string& frame : frames) decoder.Decode(std::vector<std::uint8_t>(frame.begin(), frame.end()));
  Decoded decoded;
  decoded.errors = decoder.Errors();
  for (const fbc_test::DecodedPicture& p : decoder.Pictures()) decoded.pictures.push_back(Look(p));
  return decoded;
}

nux::SetVideoStreamChannel ChannelOrder(std::uint32_t index, int format, std::uint32_t width, std::uint32_t height,
                                        std::uint32_t fps) {
  nux::SetVideoStreamChannel order;
  order.set_stream_idx(index);
  nux::MediaSettings& s = *order.mutable_v_stream_cfg();
  s.set_video_fps(fps);
  s.set_enc_format(static_cast<q9::StreamEncFormat>(format));
  s.set_bitrate_ctl(nux::VBR);
  s.set_enc_preset(nux::ENC_PRESET_FAST);
  s.set_image_width(width);
  s.set_image_height(height);
  s.set_max_width(width);
  s.set_max_height(height);
  s.set_video_bit_rate(2000);
  s.set_video_max_bit_rate(3000);
  return order;
}

class MediaPath : public ::testing::Test {
 protected:
  void SetUp() override {
    if (zeb_test::XvfbServer::ProgramPath().empty()) GTEST_SKIP() << "Xvfb is not installed";
    ASSERT_FALSE(zeb_test::RuntimeLogPath().empty());
    control_ = LoopbackControl();
    ASSERT_NE(control_, nullptr);
    control_->Reset();
  }

  // The core with its session handler on the loop-back engine, a connected
  // player, and the game proxy over the test game on a screen of this size.
  void StartSession(const std::string& screen, const std::string& game_options) {
    display_ = xvfb_.Start(screen);
    ASSERT_FALSE(display_.empty());
    // The injection library then injects into this display (XTest).
    if (inject_input_) setenv("DISPLAY", display_.c_str(), 1);
    StartCore();
    ConnectPlayer();
    StartGame(game_options);
  }

  void StartCore() {
    core_test::InProcessAgentOptions options;
    options.engine_path = ZEB_RTC_LOOPBACK_PATH;
    options.key_frame_interval_ms = iframe_interval_ms_;
    const std::string failed = core_test::StartInProcessAgent(options, fakes_, [this] { return pump_; }, callbacks_,
                                                              {handler_, io_, server_, &channels_});
    ASSERT_EQ(failed, "");
  }

  void ConnectPlayer() {
    auto& contexts = handler_->Contexts();
    contexts.Start(false, 1, 1);
    ASSERT_TRUE(contexts.SetPrimaryAccount(kPlayer));
    auto player = contexts.NewClientContext();
    player->EditOnline([](nux::ClientOnline& online) { online.set_cid(kPlayer); });
    player->SetSessionId(1);  // the session id its link names
    nux::ClientOnline_R reply;
    ASSERT_TRUE(contexts.SettleOnlineCC(player, reply));
    nux::GSMStartGame game;
    port_ = zeb_test::ReservedLoopbackPort();
    game.mutable_rtc_spec()->set_signal_ws_port(port_);
    ASSERT_TRUE(handler_->StartWebrtcServer(game));
    handler_->StartWebsocketServer(game);
    const std::string token = server_->RenewPlayToken();
    ASSERT_TRUE(client_.Connect(static_cast<std::uint16_t>(port_), "/?sid=1&playToken=" + token));
    ASSERT_TRUE(client_.SendBinary(Framed(3, 4, 0, q9::RTCWebrtcAskOffer())));
    ASSERT_TRUE(client_.WaitMessages(1));
    q9::RTCWebrtcSendSDP answer;
    answer.set_sdp_type(q9::RTCWebrtcSendSDP::Answer);
    answer.set_sdp("v=0 answer-of-the-player");
    ASSERT_TRUE(client_.SendBinary(Framed(3, 4, 1, answer)));
    ASSERT_TRUE(zeb_test::WaitUntil([&] { return control_->LastRemoteSdp() == answer.sdp(); }));
    control_->RaiseConnectionState(jq::kConnectionConnected);
    control_->RaiseDataChannelState(jq::kDataChannelOpen);
    ASSERT_TRUE(control_->WaitIdle(30000));
    ASSERT_TRUE(handler_->IsRtcConnected());
  }

  void StartGame(const std::string& game_options) {
    const fs::path folder = root_.path() / "Games" / "Painter";
    fs::create_directories(folder);
    // The monitor watches the game by name: one of this test process's own.
    const std::string name = "painter" + std::to_string(zp::CurrentProcessId());
    const fs::path game = folder / name;
    fs::copy_file(ZEB_TEST_GAME_PATH, game);
    zg::CGameXmlConfig& xml = zg::CGameXmlConfig::Instance();
    xml = zg::CGameXmlConfig();
    xml.exe_name = game.string();
    xml.kill_proc_list = {name};
    xml.exe_args = "--run-ms=60000 --display=" + display_ + " " + game_options;
    // A drawing game notes each frame it has drawn: a channel started before
    // the first would show the empty desktop, which a busy machine makes
    // likely.
    const bool draws = game_options.find("--draw-fps=") != std::string::npos;
    const fs::path drawn = root_.path() / "drawn.txt";
    if (draws) xml.exe_args += " --frame-times=" + drawn.string();
    game_program_ = game;

    zg::CFBCGameProxy::Options options;
    options.game_roots = {(root_.path() / "Games").string() + "/"};
    options.monitor_program = ZEB_GAME_PROCESS_MONITOR_PATH;
    const std::string display = display_;
    options.desktop_grab.open_duplication = [display]() -> std::unique_ptr<zp::DesktopDuplication> {
      return zp::X11Duplication::Open(display);
    };
    options.desktop_grab.capture_thread_nice.reset();
    if (inject_input_) {
      options.input_library = ZEB_DD32_PATH;
      options.key_filter_path = (root_.path() / "no_keycode_filter.xml").string();
    }
    zg::DesktopEncoderOptions encoder;
    encoder.runtime_path = ZEB_ENCODER_RUNTIME_PATH;
    options.encoder_factory = zg::MakeDesktopEncoderFactory(encoder);
    proxy_ = std::make_shared<zg::CGameProxy>([options](std::int32_t) -> std::shared_ptr<zg::CGameProxyBase> {
      return std::make_shared<zg::CFBCGameProxy>(options);
    });
    zg::GameProxyCfg cfg;
    cfg.grab_mode = 1;
    cfg.client_cursor = true;  // no pointer over the bars
    ASSERT_TRUE(proxy_->Initialize(cfg, callbacks_, zg::kCaptureModeFrameBuffer));
    io_->SetGameProxy(proxy_);
    ASSERT_TRUE(io_->Initialize(zg::IOHandlerAudioDevice{}, {}));
    io_->ResumeOutput();
    zg::GameLaunchRecord launch;
    launch.game_id = 7;
    launch.game_path = folder.string();
    ASSERT_TRUE(proxy_->StartGame((folder / "Game.xml").string(), 0, "", launch, zg::ProxyStartOptions{}));
    if (draws) {
      ASSERT_TRUE(zeb_test::WaitUntil([&] { return !zeb_test::ReadFile(drawn).empty(); }));
    }
  }

  void TearDown() override {
    if (proxy_) {
      proxy_->StopGame();
      proxy_.reset();
    }
    // The agent leaves its game running; it goes before its X server.
    if (!game_program_.empty()) zeb_test::EndProgramProcesses(game_program_);
    if (io_) io_->SetGameProxy(nullptr);
    // The process-wide cursor reporter outlives the proxy: its connection to
    // this test's display closes while the display is still there.
    zg::CGameCursor::Instance().SetCursorSource(nullptr);
    if (handler_) {
      handler_->StopWebsocketServer();
      handler_->Stop();
    }
    server_.reset();
    handler_.reset();
    io_.reset();
  }

  // The player's channel opened through the core's channel book, as the
  // streaming start opens it; the book hands out index 1 first.
  void OpenChannel(const nux::SetVideoStreamChannel& order) {
    std::uint32_t slot = 0;
    std::string log_text;
    channels_->AddChannel(order.v_stream_cfg(), slot, zg::kCaptureModeFrameBuffer, log_text, false);
    ASSERT_EQ(slot, order.stream_idx());
    auto player = handler_->Contexts().Find(kPlayer);
    ASSERT_TRUE(player);
    player->SetVideoChannel(slot);
  }

  std::vector<std::string> SentVideo() {
    std::vector<std::string> frames;
    for (const jq::LoopbackFrame& frame : control_->SentVideo()) frames.push_back(frame.bytes);
    return frames;
  }
  bool WaitVideo(std::size_t count, std::chrono::milliseconds limit = 20s) {
    return zeb_test::WaitUntil([&] { return control_->SentVideo().size() >= count; }, limit);
  }

  jq::ILoopbackControl* control_ = nullptr;
  fs::path game_program_;
  zeb_test::XvfbServer xvfb_;
  std::string display_;
  zeb_test::TempFolder root_{"zeb-media-path"};
  core_test::Fakes fakes_;
  bridge_test::Journal journal_;
  std::shared_ptr<bridge_test::RecordingPump> pump_ = std::make_shared<bridge_test::RecordingPump>(journal_);
  std::shared_ptr<zg::ClientBusinessHandler> handler_;
  std::shared_ptr<zg::CGSIOHandler> io_;
  std::unique_ptr<zg::GameServer> server_;
  std::shared_ptr<zg::CVideoStreamChannelMgr> channels_;
  std::uint32_t iframe_interval_ms_ = 0;
  bool inject_input_ = false;  // through the injection library on the Xvfb display
  zg::GameProxyCallbacks callbacks_;
  std::shared_ptr<zg::CGameProxy> proxy_;
  zeb_test::WebsocketTestClient client_;
  int port_ = 0;
};

struct CodecCase {
  const char* name;
  int format;  // 1 H.264, 2 HEVC
};

class MediaPathCodecs : public MediaPath, public ::testing::WithParamInterface<CodecCase> {};

TEST_P(MediaPathCodecs, NumberedColourFramesSizeOrderAndKeyFrameRequest) {
  StartSession("320x240x24", "--draw-fps=30 --width=320 --height=240");
  if (HasFatalFailure()) return;
  OpenChannel(ChannelOrder(1, GetParam().format, 320, 240, 30));
  if (HasFatalFailure()) return;
  ASSERT_TRUE(WaitVideo(12));

  // The player's key-frame request.
  const std::size_t before_idr = control_->SentVideo().size();
  control_->RaiseRequireIdr();
  ASSERT_TRUE(control_->WaitIdle(30000));
  ASSERT_TRUE(WaitVideo(before_idr + 6));

  // A size order for the channel.
  nux::SetVideoStreamChannel smaller;
  smaller.set_stream_idx(1);
  smaller.mutable_v_stream_cfg()->set_image_width(160);
  smaller.mutable_v_stream_cfg()->set_image_height(120);
  const std::size_t before_resize = control_->SentVideo().size();
  proxy_->SetVideoStreamChannel(smaller, 0);
  ASSERT_TRUE(WaitVideo(before_resize + 12));

  const std::vector<jq::LoopbackFrame> sent = control_->SentVideo();
  const Decoded decoded = DecodeAll(SentVideo(), GetParam().format == 2);
  EXPECT_EQ(decoded.errors, 0);
  ASSERT_EQ(decoded.pictures.size(), sent.size());
  EXPECT_TRUE(decoded.pictures.front().key);
  EXPECT_EQ(sent.front().width, 320);

  // A key frame follows the request (the stream's only other ones are the
  // first and the one of the size change).
  bool idr_after_request = false;
  for (std::size_t i = before_idr; i < std::min(before_resize, sent.size()); ++i) {
    idr_after_request = idr_after_request || decoded.pictures[i].key;
  }
  EXPECT_TRUE(idr_after_request);

  // Frame numbers never go back and move on; the bars keep their colours.
  std::optional<std::uint32_t> first;
  std::optional<std::uint32_t> last;
  int readable = 0;
  for (const Seen& seen : decoded.pictures) {
    if (!seen.stamp) continue;
    ++readable;
    if (last) { EXPECT_GE(*seen.stamp, *last); }
    if (!first) first = seen.stamp;
    last = seen.stamp;
    for (int bar = 0; bar < 4; ++bar) {
      EXPECT_TRUE(Near(seen.bars[bar], kBarColours[bar], 48))
          << "bar " << bar << " 0x" << std::hex << seen.bars[bar] << " in " << std::dec << seen.width << "x"
          << seen.height;
    }
  }
  EXPECT_GE(readable, static_cast<int>(decoded.pictures.size()) * 9 / 10);
  ASSERT_TRUE(first && last);
  EXPECT_GT(*last, *first);

  // The size order took effect and held.
  EXPECT_EQ(decoded.pictures.back().width, 160);
  EXPECT_EQ(decoded.pictures.back().height, 120);
  EXPECT_EQ(decoded.pictures[before_resize - 1].width, 320);
}

INSTANTIATE_TEST_SUITE_P(Codecs, MediaPathCodecs,
                         ::testing::Values(CodecCase{"X264", 1}, CodecCase{"X265", 2}),
                         [](const auto& info) { return std::string(info.param.name); });

// A lossy link's picture-loss requests, one every 50 ms for half a second:
// the player gets one key frame for the burst, not one per request, and the
// next one only after the channel's key-frame interval.
TEST_F(MediaPath, PictureLossRequestsGiveOneKeyFramePerInterval) {
  iframe_interval_ms_ = 10000;
  StartSession("320x240x24", "--draw-fps=30 --width=320 --height=240");
  if (HasFatalFailure()) return;
  OpenChannel(ChannelOrder(1, 1, 320, 240, 30));
  if (HasFatalFailure()) return;
  ASSERT_TRUE(WaitVideo(10));
  const zeb_test::RuntimeLogDelta log;
  const std::size_t before_burst = control_->SentVideo().size();
  for (int request = 0; request < 10; ++request) {
    control_->RaiseRequireIdr();
    ASSERT_TRUE(control_->WaitIdle(5000));
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(zeb_test::WaitUntil([&] { return log.Of("resume io output,resume video encoder") >= 10; }, 10s));
  ASSERT_TRUE(WaitVideo(control_->SentVideo().size() + 10));

  const Decoded decoded = DecodeAll(SentVideo(), false);
  EXPECT_EQ(decoded.errors, 0);
  int key_frames_after_burst = 0;
  for (std::size_t i = before_burst; i < decoded.pictures.size(); ++i) {
    key_frames_after_burst += decoded.pictures[i].key ? 1 : 0;
  }
  EXPECT_EQ(key_frames_after_burst, 1);
}

// The latency test from the player's switch to the frame the player gets: a
// left press with the player's time stamp is stamped on its way (received,
// handed to the injection library), the next frame at the RTC engine carries
// the SEI with that time stamp and the encoder's start, every "[DELAY]" line
// is logged once, and the frames after it carry no SEI.
TEST_F(MediaPath, LatencyTestFromThePlayersClickToTheMarkedFrame) {
  inject_input_ = true;
  StartSession("320x240x24", "--draw-fps=30 --width=320 --height=240");
  if (HasFatalFailure()) return;
  OpenChannel(ChannelOrder(1, 1, 320, 240, 30));
  if (HasFatalFailure()) return;
  ASSERT_TRUE(WaitVideo(5));
  const zeb_test::RuntimeLogDelta log;
  q9::TestMsg on;
  on.set_type(q9::TestMsg::DELAY_TEST);
  on.set_status(true);
  ASSERT_TRUE(client_.SendBinary(Framed(3, 0, 4, on)));
  ASSERT_TRUE(zeb_test::WaitUntil([&] { return log.Of("[DELAY] delay testing(SEI) start") == 1; }, 10s));
  q9::DeviceOpInput click;
  auto* entry = click.add_device_input_list();
  entry->set_device_type(q9::MOUSE);
  entry->mutable_mouse_op()->set_input_op(q9::DeviceInputMouse::OP_MOUSE_BUTTON_LEFT);
  entry->mutable_mouse_op()->set_input_state(q9::OP_STATE_DOWN);
  entry->mutable_mouse_op()->set_timestamp(1700000000123);
  ASSERT_TRUE(client_.SendBinary(Framed(3, 1, 2, click)));
  ASSERT_TRUE(zeb_test::WaitUntil([&] { return log.Of("[DELAY] sent to rtc timestamp = ") >= 1; }, 10s));
  ASSERT_TRUE(WaitVideo(control_->SentVideo().size() + 5));

  const std::string uuid("\xB6\xCF\xED\x4C\x33\xD8\x37\x32\x97\xF9\x37\x61\x87\x11\xF0\x63", 16);
  std::vector<std::string> marks;
  for (const std::string& frame : SentVideo()) {
    const std::size_t at = frame.find(uuid);
    if (at != std::string::npos) marks.push_back(frame.substr(at + uuid.size(), 14));
  }
  ASSERT_EQ(marks.size(), 1u);
  EXPECT_EQ(marks[0], "1700000000123,");
  for (const char* line : {"[DELAY] client timestamp = 1700000000123", "[DELAY] sys recv timestamp = ",
                           "[DELAY] sys send to dd timestamp = ", "[DELAY] start encoder timestamp = ",
                           "[DELAY] start encoder - send to sys = ", "[DELAY] end encoder timestamp = ",
                           "[DELAY] total encoder time = ", "[DELAY] sent to rtc timestamp = "}) {
    EXPECT_EQ(log.Of(line), 1u) << line;
  }
  EXPECT_EQ(zg::DelayTestInfo::Instance().client_timestamp.load(), 0u);
  EXPECT_EQ(DecodeAll(SentVideo(), false).errors, 0);
}

// Nothing moves on the screen: the channel still sends its frame rate.
TEST_F(MediaPath, AStillDesktopStillGivesTheChannelRate) {
  StartSession("320x240x24", "--width=320 --height=240");
  if (HasFatalFailure()) return;
  proxy_->SetVideoStreamChannel(ChannelOrder(1, 1, 320, 240, 30), 0);
  ASSERT_TRUE(WaitVideo(3));
  const auto start = std::chrono::steady_clock::now();
  const std::size_t at_start = control_->SentVideo().size();
  // Frames keep coming while nothing changes on the screen...
  ASSERT_TRUE(WaitVideo(at_start + 30));
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const std::size_t sent = control_->SentVideo().size() - at_start;
  // ...never faster than the channel's 30 a second (a busy machine only
  // slows them; how fast they come at least is a benchmark's business).
  EXPECT_LE(static_cast<double>(sent), 30 * seconds + 6) << sent << " frames in " << seconds << " s";
  EXPECT_EQ(DecodeAll(SentVideo(), false).errors, 0);
}

// Two channels at once, H.264 at 720p and HEVC at 540p; each one's frames,
// taken at the callback table, decode at its own size.
TEST_F(MediaPath, TwoChannels720pH264And540pHevc) {
  // Shared with the encoders' threads, which run until the tear-down.
  struct Tap {
    std::mutex lock;
    std::map<std::uint32_t, std::vector<std::string>> by_channel;
    std::size_t Count(std::uint32_t channel) {
      std::lock_guard<std::mutex> guard(lock);
      return by_channel[channel].size();
    }
  };
  const auto tap = std::make_shared<Tap>();
  StartCore();
  if (HasFatalFailure()) return;
  const auto to_core = callbacks_.encoded_video;
  display_ = xvfb_.Start("1280x720x24");
  ASSERT_FALSE(display_.empty());
  ConnectPlayer();
  if (HasFatalFailure()) return;
  callbacks_.encoded_video = [tap, to_core](nux::EncodedVideoStream& frame) {
    {
      std::lock_guard<std::mutex> guard(tap->lock);
      tap->by_channel[frame.stream_index()].push_back(frame.frame_data());
    }
    to_core(frame);
  };
  StartGame("--draw-fps=30 --width=1280 --height=720");
  if (HasFatalFailure()) return;
  proxy_->SetVideoStreamChannel(ChannelOrder(1, 1, 1280, 720, 30), 0);
  proxy_->SetVideoStreamChannel(ChannelOrder(2, 2, 960, 540, 30), 0);
  ASSERT_TRUE(zeb_test::WaitUntil([&] { return tap->Count(1) >= 8 && tap->Count(2) >= 8; }, 30s));
  std::map<std::uint32_t, std::vector<std::string>> frames;
  {
    std::lock_guard<std::mutex> guard(tap->lock);
    frames = tap->by_channel;
  }
  const Decoded h264 = DecodeAll(frames[1], false);
  const Decoded hevc = DecodeAll(frames[2], true);
  EXPECT_EQ(h264.errors, 0);
  EXPECT_EQ(hevc.errors, 0);
  ASSERT_FALSE(h264.pictures.empty());
  ASSERT_FALSE(hevc.pictures.empty());
  EXPECT_TRUE(h264.pictures.front().key);
  EXPECT_TRUE(hevc.pictures.front().key);
  EXPECT_EQ(h264.pictures.back().width, 1280);
  EXPECT_EQ(h264.pictures.back().height, 720);
  EXPECT_EQ(hevc.pictures.back().width, 960);
  EXPECT_EQ(hevc.pictures.back().height, 540);
  EXPECT_TRUE(hevc.pictures.back().stamp.has_value());
  EXPECT_FALSE(control_->SentVideo().empty());  // and the core passed them on
}

}  // namespace
