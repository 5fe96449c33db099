// The callback table the core fills for each game proxy, and its handlers:
// what each report of the game side reaches, through the real IO handler.
#include <gtest/gtest.h>

#include "ClientBusinessHandler/IClientBusinessHandler.h"
#include "GSM_GAME.pb.h"
#include "src/CGSIOHandler.h"
#include "support/runtime_log_capture.h"
#include "tests/src/bridge_fakes.h"
#include "tests/src/core_fixture.h"

namespace {

using namespace bridge_test;
namespace nux = NUX::PROTOCOLS;

// Runs a real server and a real IO handler between the callback table and a recording client
// handler. A test calls an entry of callbacks_ as the game side would, and reads in the journal
// what came out at the far end.
class ProxyHandlers : public ::testing::Test {
 protected:
  void SetUp() override { Init(core_test::IdleParam()); }
  // SetUp runs this with idle parameters; a test that needs others calls it again, which replaces
  // the server, the IO handler and the callback table. The journal is cleared last, so a test sees
  // only the entries its own calls make.
  void Init(zg::GSInitParam param) {
    // The factory in Options reads fakes_.handler when the server asks for it, so the swap must be
    // made before the server builds its components.
    fakes_.handler = handler_;
    zg::GameServerOptions options = fakes_.Options(clock_);
    // Replaces the fake IO handler's factory that Options has just installed. The handler is also
    // kept in io_, as the tests switch its output on directly.
    options.components.io_handler = [this](zg::GameServer& owner) {
      io_ = std::make_shared<zg::CGSIOHandler>(owner, zg::CGSIOHandlerOptions{});
      return io_;
    };
    server_ = std::make_unique<zg::GameServer>(std::move(options));
    std::int32_t code = 0;
    ASSERT_TRUE(server_->InitializeGS(&param, &code));
    server_->RegisterProxyCallbacks(callbacks_);
    fakes_.journal.Clear();
  }

  // The server holds a pointer to the clock and factories that refer to fakes_, so both are
  // declared before it and destroyed after it. handler_ writes to the journal inside fakes_ and
  // follows it for the same reason.
  zg::ManualClock clock_;
  core_test::Fakes fakes_;
  std::shared_ptr<RelayRecordingHandler> handler_ = std::make_shared<RelayRecordingHandler>(fakes_.journal);
  std::shared_ptr<zg::CGSIOHandler> io_;
  std::unique_ptr<zg::GameServer> server_;
  zg::GameProxyCallbacks callbacks_;
};

TEST_F(ProxyHandlers, EveryEntryButTheUnusedAndTheManagersIsFilled) {
  const zg::GameProxyCallbacks& c = callbacks_;
  // The conversion to bool asks whether an entry holds a function, without calling it. The numbers
  // left out, 9, 13, 31 and 32, match the four entries expected to be empty below. An entry added
  // to the table is not covered until it is added here.
  const std::vector<std::pair<int, bool>> filled = {
      {0, bool(c.iga_init_cfg)},           {1, bool(c.set_video_stream_channel_r)},
      {2, bool(c.iga_output_log)},         {3, bool(c.render_status)},
      {4, bool(c.encoder_status)},         {5, bool(c.capture_status)},
      {6, bool(c.game_proc_status)},       {7, bool(c.video_device_dispatch)},
      {8, bool(c.encoded_video)},          {10, bool(c.device_op_output)},
      {11, bool(c.device_status_info)},    {12, bool(c.notice_msg)},
      {14, bool(c.get_video_stream_channels)}, {15, bool(c.snapshot)},
      {16, bool(c.quit_when_no_player)},   {17, bool(c.iga_kick_player)},
      {18, bool(c.query_game_business_r)}, {19, bool(c.do_game_business_r)},
      {20, bool(c.game_business_msg)},     {21, bool(c.game_notify_need_input)},
      {22, bool(c.gsm_msg)},               {23, bool(c.game_to_client)},
      {24, bool(c.game_to_web)},           {25, bool(c.no_input_check)},
      {26, bool(c.igp_status)},            {27, bool(c.short_video_notify)},
      {28, bool(c.game_deal)},             {29, bool(c.illegal_behaviour_notify)},
      {30, bool(c.ime_status)},            {33, bool(c.game_state_event)},
      {34, bool(c.framed_packet)}};
  for (const auto& [slot, set] : filled) EXPECT_TRUE(set) << "entry " << slot;
  EXPECT_FALSE(c.unused_9);
  EXPECT_FALSE(c.unused_31);
  EXPECT_FALSE(c.unused_32);
  EXPECT_FALSE(c.register_game_process);  // the game start manager's own
}

// The IO handler's entries pass its gate: nothing reaches the players until
// output is resumed.
TEST_F(ProxyHandlers, GatedEntriesReachThePlayersOnlyWhileOutputRuns) {
  nux::EncodedVideoStream frame;
  frame.set_stream_index(2);
  Q9::PROTOCOLS::DeviceOpOutputByType pad;
  pad.set_device_uuid("pad-1");
  Q9::PROTOCOLS::DeviceStatusInfo status;
  status.set_device_type(Q9::PROTOCOLS::MOUSE);
  std::string packet = "framed";
  const auto fire = [&] {
    callbacks_.encoded_video(frame);
    callbacks_.device_op_output(pad);
    callbacks_.device_status_info(status);
    callbacks_.framed_packet(packet);
  };
  fire();
  EXPECT_TRUE(fakes_.journal.Entries().empty());
  io_->ResumeOutput();
  fire();
  EXPECT_EQ(fakes_.journal.Entries(),
            (std::vector<std::string>{"handler.SendGameVideo 2", "handler.SendGamepadOutput",
                                      "handler.OnDeviceStatusInfo", "handler.ForwardPacket framed"}));
  std::lock_guard<std::mutex> guard(handler_->lock);
  ASSERT_EQ(handler_->gamepad_outputs.size(), 1u);
  // The single output arrives wrapped in a list of one, with the start cid as its sid. The test
  // set only the device uuid, so the sid was added on the way.
  EXPECT_EQ(handler_->gamepad_outputs[0].device_output_list_size(), 1);
  EXPECT_EQ(handler_->gamepad_outputs[0].device_output_list(0).device_uuid(), "pad-1");
  EXPECT_EQ(handler_->gamepad_outputs[0].sid(), server_->GetStartCid());
  ASSERT_EQ(handler_->device_syncs.size(), 1u);
  EXPECT_EQ(handler_->device_syncs[0].device_status_list(0).device_type(), Q9::PROTOCOLS::MOUSE);
}

// The first frame of the process stamps its time; every frame is counted.
// With no check interval the watchdog is not armed.
TEST_F(ProxyHandlers, FramesAreCountedAndTheFirstIsStamped) {
  zg::GSInitParam param = core_test::IdleParam();
  // Must be set before Init, because the server takes its parameters there; the server made by
  // SetUp is replaced.
  param.fps_check_interval = 0;
  Init(param);
  io_->ResumeOutput();
  zeb_test::RuntimeLogDelta log;
  nux::EncodedVideoStream frame;
  for (int i = 0; i < 3; ++i) callbacks_.encoded_video(frame);
  // One count is taken where frames reach the players, the other inside the server. They agree
  // because output was resumed before the first frame.
  EXPECT_EQ(handler_->video_frames.load(), 3);
  EXPECT_EQ(server_->GetTotalEncodedFrames(), 3u);
  // The line is written once per process, whichever server saw the first frame.
  EXPECT_LE(log.Of("encoder: first video frame send"), 1u);
  nux::EncodedVideoStream again;
  callbacks_.encoded_video(again);
  EXPECT_LE(log.Of("encoder: first video frame send"), 1u);
  EXPECT_EQ(server_->GetKeyMonitorFrameCount(), 0u);  // no game with a key monitor
}

TEST_F(ProxyHandlers, AgentLogLevels) {
  struct Case {
    std::int32_t severity;
    nux::IGAOutputLog::InnerLogType type;
    const char* expected;
  };
  // Severities 0 to 3 map to INFO, WARN, ERROR and FATAL, and 7, which is outside that range,
  // falls back to INFO. The last row shows that the message type can override the severity: a game
  // dialog with severity 0 is logged as ERROR.
  const Case cases[] = {
      {0, nux::IGAOutputLog::TEXT_LOG, "L:'INFO ' MN:'' Th:"},
      {1, nux::IGAOutputLog::TEXT_LOG, "L:'WARN '"},
      {2, nux::IGAOutputLog::TEXT_LOG, "L:'ERROR'"},
      {3, nux::IGAOutputLog::TEXT_LOG, "L:'FATAL'"},
      {7, nux::IGAOutputLog::TEXT_LOG, "L:'INFO '"},
      {0, nux::IGAOutputLog::GAME_DIALOG_MSG, "L:'ERROR'"},
  };
  int n = 0;
  for (const Case& c : cases) {
    nux::IGAOutputLog log;
    log.set_log_severity(c.severity);
    log.set_type(c.type);
    // A different text for each case keeps the search below from finding the line of an earlier
    // one.
    const std::string text = "agent-line-" + std::to_string(n++);
    log.set_log(text);
    callbacks_.iga_output_log(log);
    const auto lines = zeb_test::RuntimeLogLinesWith(text);
    ASSERT_EQ(lines.size(), 1u) << text;
    const std::string prefix = c.type == nux::IGAOutputLog::GAME_DIALOG_MSG ? "[GAME_CRASH_LOG] " : "*[IGA]";
    EXPECT_NE(lines[0].find(prefix + text), std::string::npos) << lines[0];
    // Cuts the expectation down to the level field. The first row becomes "L:'INFO ' M", while the
    // others have only 9 characters and stay whole, as substr stops at the end of the string.
    const std::string level = std::string(c.expected).substr(0, 11);
    EXPECT_NE(lines[0].find(level), std::string::npos) << c.severity << ": " << lines[0];
  }
}

TEST_F(ProxyHandlers, AgentConfigurationIsFilled) {
  zg::GSInitParam param = core_test::IdleParam();
  param.logdir = "/var/log/zeb";
  param.nvgpubusid = 3;
  param.audios[1].bitrate = 64000;
  param.audios[1].samplerate = 48000;
  Init(param);
  nux::IGAInitCfg config;
  // Set by the caller before the call and checked after it: the handler fills the message in place
  // and must not reset what is already there.
  config.set_out_raw_video(true);
  callbacks_.iga_init_cfg(config);
  EXPECT_EQ(config.ige_log_path(), "/var/log/zeb/IGE/");
  // Bit rate and sample rate come from audio entry 1. The test sets no channel count, so the 2 is
  // the server's own.
  EXPECT_EQ(config.audio_cfg().bit_rate(), 64000u);
  EXPECT_EQ(config.audio_cfg().sample_rate(), 48000u);
  EXPECT_EQ(config.audio_cfg().num_channel(), 2u);
  EXPECT_TRUE(config.has_json_igp_cfg());
  EXPECT_EQ(config.json_igp_cfg(), "");
  EXPECT_EQ(config.nv_gpu_bus_id(), 3);
  EXPECT_TRUE(config.out_raw_video());
  EXPECT_FALSE(config.has_mic_dev_name());
  EXPECT_NE(server_->GetGameStartTime(), 0);
}

TEST_F(ProxyHandlers, AgentConfigurationDefaultsWithoutGpuOrAudioEntry) {
  nux::IGAInitCfg config;
  callbacks_.iga_init_cfg(config);
  // Without a GPU in the parameters the field stays unset, so the reader can tell "none given"
  // from bus 0. The audio values are fallbacks for the missing entry; compare 64000 and 48000 in
  // the test above.
  EXPECT_FALSE(config.has_nv_gpu_bus_id());
  EXPECT_EQ(config.audio_cfg().bit_rate(), 32000u);
  EXPECT_EQ(config.audio_cfg().sample_rate(), 44100u);
}

// Output is never resumed here, so these relays do not depend on the IO handler's gate. Each of
// the eleven calls leaves exactly one entry, and since the sessions and the channel manager share
// a journal, one comparison checks both targets and their order.
TEST_F(ProxyHandlers, RelaysToSessionsAndChannels) {
  nux::RenderStatus render;
  render.set_fps(58);
  callbacks_.render_status(render);
  nux::EncoderStatus encoder;
  callbacks_.encoder_status(encoder);
  Q9::PROTOCOLS::NoticeMSG notice;
  callbacks_.notice_msg(notice);
  nux::IGAKickPlayer kick;
  // The player index in the message becomes the index given to DoKick, and the kick is not a hard
  // one, hence "DoKick 2 soft". The reason travels in the nested message and is checked separately
  // below.
  kick.set_player_idx(2);
  kick.mutable_kick()->set_kick_reason(nux::Kick::REQUIRED);
  callbacks_.iga_kick_player(kick);
  nux::QueryGameBusiness_RInner list;
  list.mutable_query_game_business_r()->add_businesses()->set_business_idx(4);
  callbacks_.query_game_business_r(list);
  nux::DoGameBusiness_RInner result;
  callbacks_.do_game_business_r(result);
  nux::GameBusinessMsg business;
  callbacks_.game_business_msg(business);
  nux::GameNotifyNeedInput need;
  callbacks_.game_notify_need_input(need);
  nux::GameToClientInner to_client;
  callbacks_.game_to_client(to_client);
  nux::SetVideoStreamChannel_R set_result;
  set_result.set_stream_idx(5);
  callbacks_.set_video_stream_channel_r(set_result);
  nux::GetVideoStreamChannels get;
  get.set_iga_cc(44);
  callbacks_.get_video_stream_channels(get);  // capture mode 0: an outside agent asks
  EXPECT_EQ(fakes_.journal.Entries(),
            (std::vector<std::string>{"handler.SetLatestRenderStatus 58", "handler.SetLatestEncoderStatus",
                                      "handler.SendUrlNotice", "handler.DoKick 2 soft",
                                      "handler.SendQueryBusinessList", "handler.DoOutGameBusinessResult",
                                      "handler.DoOutGameBusinessMsg", "handler.SendNeedInputStr",
                                      "handler.BroadcastGameToClient", "channels.OnSetChannelResult 5",
                                      "channels.GetVideoStreamChannels 44"}));
  std::lock_guard<std::mutex> guard(handler_->lock);
  ASSERT_EQ(handler_->kicks.size(), 1u);
  EXPECT_EQ(handler_->kicks[0].kick_reason(), nux::Kick::REQUIRED);
}

// A game-to-web message without a configured address starts no report (a
// report's first step logs its request; the server's end waits for every
// report it started).
TEST_F(ProxyHandlers, GameToWebWithoutAddressDoesNothing) {
  zeb_test::RuntimeLogDelta log;
  nux::GameToWebInner message;
  message.set_game_to_web("{}");
  callbacks_.game_to_web(message);
  server_.reset();
  EXPECT_EQ(log.Of("[GameServer::GameMsgToWeb]"), 0u);
}

TEST_F(ProxyHandlers, CommandsAndActionMessages) {
  EXPECT_EQ(server_->OnSendCmd(nux::SendCmd()), 90);
  struct Case {
    const char* text;
    const char* log;
  };
  // A message has to pass three checks in turn: it must be JSON, its action must be a string, and
  // its data must not be a bare number. The first failure reports only the length and the kind of
  // text; "not json" has 8 characters.
  const Case cases[] = {
      {"not json", "action message parse failed:8 bytes, ascii"},  // never the action itself
      {R"({"action":5,"data":{}})", "action in message parse failed:"},
      {R"({"action":"Camera","data":3})", "data in action message is invalid:"},
      {R"({"action":"Camera","data":{"op":1,"code":2}})", nullptr},
      {"", nullptr},
  };
  for (const Case& c : cases) {
    zeb_test::RuntimeLogDelta log;
    server_->OnClientActionMessage("user", c.text);
    if (c.log != nullptr) {
      EXPECT_EQ(log.Of(c.log), 1u) << c.text;
    } else {
      // The bare word "action" occurs in all three failure messages, so a count of zero rules out
      // each of them at once.
      EXPECT_EQ(log.Of("action"), 0u) << c.text;
    }
  }
}

}  // namespace
