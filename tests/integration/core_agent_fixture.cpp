#include "tests/integration/core_agent_fixture.h"

#include <unistd.h>

#include <sstream>

#include "ClientBusinessHandler/ClientContext.h"
#include "ClientBusinessHandler/RtcEngineWrapper.h"
#include "GameProxy/CGameXmlConfig.h"
#include "common/DebugInfoSettings.h"
#include "platform/named_event.h"
#include "platform/shared_library.h"
#include "platform/shared_memory.h"
#include "sdk_zeb.pb.h"
#include "src/CVideoStreamChannelMgr.h"
#include "support/files.h"
#include "support/reserved_port.h"
#include "tests/src/core_fixture.h"

namespace e2e_test {

namespace {

// The lowest byte is 0x51, so in little-endian memory the bytes run 0x51 0x55 0x41 0x56, the order
// in which the tag reads. The client network and the indexer link are both given this same value.
constexpr std::uint32_t kProjFlag = 0x56415551;  // "QUAV"
// Shared by the server's environment wait and WaitStartReply, which adds its own margin on top;
// raise it here and both move together.
constexpr std::chrono::seconds kEnvPrepareLimit{120};

// Appends each parameter object to "calls.jsonl" beside it and succeeds.
constexpr char kEnvironmentScript[] = R"(import json, os, sys
here = os.path.dirname(os.path.abspath(__file__))
params = json.loads(sys.stdin.read())
with open(os.path.join(here, "calls.jsonl"), "a") as calls:
    calls.write(json.dumps(params) + "\n")
)";

constexpr char kGameXml[] =
    R"(<set><local><exe_name value="demo.exe" exit_code="0"/></local>)"
    R"(<extra_node><kill_proc_list><proc name="demo.exe"/></kill_proc_list></extra_node></set>)";

}  // namespace

// The static handle means one load per process, and it keeps the library mapped for as long as the
// returned control is used. A failed load is remembered too, so later calls return null without
// trying again. SetUp turns null into a test failure.
jq::ILoopbackControl* LoopbackControl() {
  static auto library = Zephorama::platform::SharedLibrary::Load(ZEB_RTC_LOOPBACK_PATH);
  if (!library) return nullptr;
  auto get = reinterpret_cast<jq::ILoopbackControl* (*)()>(library->Symbol(kRtcLoopbackControlExport));
  return get != nullptr ? get() : nullptr;
}

// Proves the order of two steps by reading the script's call log at the moment the game is
// started: if the init job is already in it, the journal entry ends in "after the environment
// script". The text searched for has a space after the colon because Python's json.dumps writes it
// that way by default.
bool GameSideStandIn::StartGame(zg::GameStartRequest request) {
  const zg::GameStartInfo& info = request.info;
  zg::IGameProxyHost* host = request.host;
  const bool prepared = zeb_test::ReadFile(script_calls_).find(R"("do": "init")") != std::string::npos;
  journal_.Add(std::string("game.StartGame ") + std::to_string(info.game_id) +
               (prepared ? " after the environment script" : " before the environment script"));
  owner_.RegisterProxyCallbacks(callbacks);
  if (host != nullptr) host->SetGameProxy(proxy_);
  owner_.StampGameReadyTime();
  return true;
}

void CoreAgent::SetUp() {
  ASSERT_FALSE(zeb_test::RuntimeLogPath().empty());
  control_ = LoopbackControl();
  ASSERT_NE(control_, nullptr);
  control_->Reset();
  zg::DebugInfoValues switches;
  switches.play_token = 1;  // players prove the play token
  zg::DebugInfoSettings::instance().Set(switches);
  // The configuration is a process-wide singleton, so a fresh value is assigned to keep what an
  // earlier test loaded from leaking into this one.
  zg::CGameXmlConfig::Instance() = zg::CGameXmlConfig();
  // The body is itself JSON held in a JSON string, hence the two levels of escaping; the link
  // token ends up in its "data" field.
  tokens_.Script(R"({"status": 200, "body": "{\"code\":0,\"msg\":\"ok\",\"data\":\")" + std::string(kLinkToken) +
                 R"(\"}"})");
  web_.Script(R"({"status": 200, "body": "{\"ret\":0,\"msg\":\"ok\"}"})");
  // The directory name joins the game id and "demo", the same two values StartOrder sends as app
  // id and install dir. Change one side and the other must follow.
  fs::create_directories(root_.path() / "games" / (std::to_string(kGameId) + "-demo"));
  fs::create_directories(root_.path() / "scripts");
  zeb_test::WriteFile(root_.path() / "games" / (std::to_string(kGameId) + "-demo") / "Game.xml", kGameXml);
  zeb_test::WriteFile(root_.path() / "scripts" / "zeb_script.py", kEnvironmentScript);
  // Must be set before StartOrder runs, which passes the port to the server; ConnectPlayer later
  // dials the same one.
  ws_port_ = zeb_test::ReservedLoopbackPort();
}

void CoreAgent::Start(const CoreAgentSetup& setup) {
  zeb_net_test::StandInScript script;
  script.send_on_open = setup.indexer_frames;
  script.send_on_signal = setup.signal_frames;
  // Built before the server because its URL goes into the init parameters below.
  indexer_ = std::make_unique<zeb_net_test::IndexerStandIn>(script);

  zg::GameServerOptions options = fakes_.Options(zg::SystemClock::instance());
  // Each factory that captures the fixture keeps a shared pointer to what it builds, which gives
  // tests and TearDown access to the same object the server uses.
  options.components.game_start_manager = [this](zg::IGameStartOwner& owner) {
    game_ = std::make_shared<GameSideStandIn>(owner, journal_, proxy_, root_.path() / "scripts" / "calls.jsonl");
    return game_;
  };
  options.components.client_business_handler = [this](zg::IClientBusinessOwner& owner) {
    handler_ = std::make_shared<zg::ClientBusinessHandler>(
        owner, std::make_unique<zg::RtcEngineWrapper>(ZEB_RTC_LOOPBACK_PATH));
    return handler_;
  };
  options.components.io_handler = [this](zg::GameServer& owner) {
    zg::CGSIOHandlerOptions io_options;
    io_options.make_audio_pump = [this] { return pump_; };
    io_ = std::make_shared<zg::CGSIOHandler>(owner, io_options);
    return io_;
  };
  options.components.channel_manager = [](zg::GameServer& owner) {
    return std::make_shared<zg::CVideoStreamChannelMgr>(owner, owner.GetClock());
  };
  options.kick_quit_delay_ms = 300;
  options.first_protect_check_delay_ms = 200;
  options.protect_check_interval_ms = 200;
  // The script is a python3 stub that a crowded machine may take long to
  // start: a wait that cannot run out before the test's own does.
  options.env_prepare_timeout = kEnvPrepareLimit;
  // The URL channel under names of this process: tests run side by side.
  const std::string suffix = std::to_string(::getpid());
  options.url_channel.mem_name = "zebtest_e2e_url_mem_" + suffix;
  options.url_channel.read_lock_name = "zebtest_e2e_url_read_" + suffix;
  options.url_channel.write_lock_name = "zebtest_e2e_url_write_" + suffix;
  // Copied before the options are moved into the server, since TearDown needs the names to remove
  // the shared memory and events.
  url_channel_ = options.url_channel;
  server_ = std::make_unique<zg::GameServer>(std::move(options));

  zg::GSInitParam param = core_test::IdleParam();
  param.container_id = kContainerId;
  param.client_net.proj_flag = kProjFlag;
  param.client_net.buf_cache_size = 8;
  param.client_net.alive_check_time_limit = 60000;
  param.indexer.proj_flag = kProjFlag;
  param.indexer.register_heartbeat_interval = kHeartbeatMs;
  param.indexer.indexer_url = indexer_->Url();
  param.indexer.refresh_url = tokens_.Url("/refresh");
  param.indexer.access_key_id = "e2e-key-id";
  param.indexer.secret_access_key = "e2e-secret";
  param.game_roots = {(root_.path() / "games").string() + "/"};
  param.python_script_path = (root_.path() / "scripts").string();
  param.python_script = "zeb_script.py";
  param.logdir = (root_.path() / "logs" / "runtime").string();
  param.op_business.report_online_duration.url = web_.Url("/duration?");
  param.op_business.report_online_duration.second = 3000;
  param.protect_files = setup.protect_files;
  std::int32_t code = 0;
  ASSERT_TRUE(server_->InitializeGS(&param, &code)) << code;
  zg::GameStartupParam startup;
  ASSERT_TRUE(server_->Startup(&startup, &code)) << code;
}

// The sessions stop while the core they report to still exists. A core that
// quit stops its components on its own main loop: that stop ends first, so
// that no component is stopped from two threads at once.
void CoreAgent::TearDown() {
  if (server_ && ExitCount() > 0) {
    EXPECT_TRUE(zeb_test::WaitUntil([&] { return server_->IsStopped(); }));
  }
  // Null when setup failed before the server asked for its handler; TearDown still runs in that
  // case.
  if (handler_) {
    handler_->StopWebsocketServer();
    handler_->Stop();
  }
  server_.reset();
  handler_.reset();
  game_.reset();
  indexer_.reset();
  // Named system objects can outlive their users, so they are removed by name once the server is
  // gone.
  Zephorama::platform::RemoveSharedMemory(url_channel_.mem_name);
  Zephorama::platform::NamedEvent::Remove(url_channel_.read_lock_name);
  Zephorama::platform::NamedEvent::Remove(url_channel_.write_lock_name);
}

std::string CoreAgent::StartRoad(std::map<std::string, std::string> protect_files) {
  CoreAgentSetup setup;
  setup.protect_files = std::move(protect_files);
  return StartRoadWith(std::move(setup));
}

std::string CoreAgent::StartRoadWith(CoreAgentSetup setup) {
  // Placed at the front so that the start order precedes any frames the test supplied itself.
  setup.indexer_frames.insert(setup.indexer_frames.begin(), Framed(2, 0, 0, StartOrder()));
  Start(setup);
  const auto reply = WaitStartReply();
  // The function returns a value, so a fatal gtest assertion can't be used here; the failure is
  // recorded and an empty token returned.
  if (!reply) {
    ADD_FAILURE() << "no start reply at the indexer stand-in";
    return {};
  }
  EXPECT_EQ(reply->error_code(), 0) << reply->err_msg();
  return reply->play_token();
}

// Takes a player from socket to online in a fixed order: connect with the token, negotiate, then
// raise the encoder choice. The final wait polls the first context until it is online and has a
// nonzero video channel, so a test using this helper should have this player as the first context.
void CoreAgent::OnlinePlayer(zeb_test::WebsocketTestClient& player, const std::string& token, std::int32_t codec) {
  ASSERT_TRUE(ConnectPlayer(player, token));
  Negotiate(player);
  control_->RaiseSelectEncoder(codec);
  ASSERT_TRUE(control_->WaitIdle(30000));
  ASSERT_TRUE(zeb_test::WaitUntil([&] {
    auto first = handler_->Contexts().FirstContext();
    return first && first->State() == zg::kStateOnline && first->VideoChannel() != 0;
  }));
}

Q9::PROTOCOLS::StartAppStream CoreAgent::StartOrder() const {
  Q9::PROTOCOLS::StartAppStream order;
  order.set_sid(kOrderSid);
  order.mutable_start_app_spec()->set_app_id(kGameId);
  order.mutable_start_app_spec()->set_install_dir("demo");
  order.mutable_user_spec()->set_user_id("user-e2e");
  order.mutable_rtc_spec()->set_signal_ws_port(ws_port_);
  order.mutable_server_spec()->set_render_width(1920);
  order.mutable_server_spec()->set_render_height(1080);
  const struct {
    Q9::PROTOCOLS::StreamEncFormat format;
    int width, height, bitrate;
  } variants[] = {{Q9::PROTOCOLS::StreamEncFormat(1), 1280, 720, 4000},
                  {Q9::PROTOCOLS::StreamEncFormat(2), 1920, 1080, 8000}};
  // The maximum and minimum bitrates derive from the default: 4000 gives 8000 and 2000, and 8000
  // gives 16000 and 4000.
  for (const auto& v : variants) {
    auto* spec = order.add_encode_spec();
    spec->set_enc_format(v.format);
    spec->set_reso_width_default(v.width);
    spec->set_reso_height_default(v.height);
    spec->set_reso_bitrate_default(v.bitrate);
    spec->set_reso_bitrate_max(v.bitrate * 2);
    spec->set_reso_bitrate_min(v.bitrate / 2);
    spec->set_reso_fps_default(60);
    spec->set_reso_qp_min(18);
    spec->set_reso_qp_max(40);
    spec->set_reso_qp_default(26);
  }
  return order;
}

// Each poll scans the received frames from the start and takes the first with ids 3, 0, 0; its
// message begins at byte 14. The wait outlasts the server's own environment limit, so a slow
// script can still be answered. An empty result means that no such frame arrived in time.
std::optional<Q9::PROTOCOLS::StartAppStream_R> CoreAgent::WaitStartReply() const {
  std::optional<Q9::PROTOCOLS::StartAppStream_R> reply;
  zeb_test::WaitUntil(
      [&] {
        for (const std::string& frame : indexer_->Frames()) {
          if (Ids(frame) != std::make_tuple(3, 0, 0)) continue;
          reply.emplace();
          reply->ParseFromString(frame.substr(14));
          return true;
        }
        return false;
      },
      kEnvPrepareLimit + zeb_test::kPatience);
  return reply;
}

std::vector<std::string> CoreAgent::ScriptJobs() const {
  std::vector<std::string> jobs;
  std::stringstream calls(zeb_test::ReadFile(root_.path() / "scripts" / "calls.jsonl"));
  // One entry per script run, in the order written. The newline that ends the last record adds no
  // empty entry.
  for (std::string line; std::getline(calls, line);) jobs.push_back(line);
  return jobs;
}

bool CoreAgent::ConnectPlayer(zeb_test::WebsocketTestClient& player, const std::string& token) const {
  return player.Connect(static_cast<std::uint16_t>(ws_port_),
                        "/?sid=" + std::to_string(kOrderSid) + "&playToken=" + token);
}

// Plays the player's half of the exchange: ask with ids 4, 0, receive the offer as 4, 1, and
// answer under the same 4, 1. The connection and data channel states are raised by hand through
// the loopback control, and only after the answer has reached the engine as its remote
// description.
void CoreAgent::Negotiate(zeb_test::WebsocketTestClient& player) {
  ASSERT_TRUE(player.SendBinary(PlayerFrame(4, 0, Q9::PROTOCOLS::RTCWebrtcAskOffer())));
  ASSERT_TRUE(zeb_test::WaitUntil([&] { return !Received<Q9::PROTOCOLS::RTCWebrtcSendSDP>(player, 4, 1).empty(); }));
  const auto offer = Received<Q9::PROTOCOLS::RTCWebrtcSendSDP>(player, 4, 1).front();
  ASSERT_EQ(offer.sdp_type(), Q9::PROTOCOLS::RTCWebrtcSendSDP::Offer);
  Q9::PROTOCOLS::RTCWebrtcSendSDP answer;
  answer.set_sdp_type(Q9::PROTOCOLS::RTCWebrtcSendSDP::Answer);
  answer.set_sdp("v=0 answer-of-the-player");
  ASSERT_TRUE(player.SendBinary(PlayerFrame(4, 1, answer)));
  ASSERT_TRUE(zeb_test::WaitUntil([&] { return control_->LastRemoteSdp() == answer.sdp(); }));
  control_->RaiseConnectionState(jq::kConnectionConnected);
  control_->RaiseDataChannelState(jq::kDataChannelOpen);
  // Lets the raised events drain before the handler is asked whether it is connected.
  ASSERT_TRUE(control_->WaitIdle(30000));
  ASSERT_TRUE(handler_->IsRtcConnected());
}

std::vector<int> CoreAgent::Exits() {
  // The returned copy is made while the lock is still held, so callers can read it freely even if
  // another exit is recorded meanwhile.
  std::lock_guard<std::mutex> guard(fakes_.exits_lock);
  return fakes_.exits;
}

}  // namespace e2e_test
