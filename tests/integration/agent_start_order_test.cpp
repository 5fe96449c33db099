// The real agent executable takes the indexer's start order: its configured
// python3 script prepares the environment, its game start manager is asked
// for the game, and the reply reaches the indexer stand-in. The game's
// program does not exist, so the reply carries the game start failure and no
// play token, and the agent keeps serving its indexer link.
#include <gtest/gtest.h>

#include <filesystem>

#include "support/files.h"
#include "tests/integration/agent_fixture.h"
#include "zeb_indexer.pb.h"

namespace {

using namespace e2e_test;
namespace q9 = Q9::PROTOCOLS;
namespace fs = std::filesystem;

constexpr char kScript[] = R"(import json, os, sys
here = os.path.dirname(os.path.abspath(__file__))
params = json.loads(sys.stdin.read())
with open(os.path.join(here, "calls.jsonl"), "a") as calls:
    calls.write(json.dumps(params) + "\n")
)";

TEST(AgentStartOrder, ScriptRunsThenTheGameStartFailureIsAnsweredWithoutAToken) {
  q9::StartAppStream order;
  order.set_sid(4242);
  order.mutable_start_app_spec()->set_app_id(812);
  order.mutable_start_app_spec()->set_install_dir("demo");
  auto* spec = order.add_encode_spec();
  spec->set_enc_format(q9::StreamEncFormat(1));
  spec->set_reso_width_default(1280);
  spec->set_reso_height_default(720);
  spec->set_reso_bitrate_default(4000);
  spec->set_reso_bitrate_max(8000);
  spec->set_reso_fps_default(60);
  order.mutable_rtc_spec()->set_signal_ws_port(zeb_net_test::ClosedPort());
  zeb_net_test::StandInScript script;
  script.send_on_open = {Framed(2, 0, 0, order)};
  AgentAgainstPeers peers(script);
  const fs::path games = peers.sandbox.folder() / "games";
  const fs::path scripts = peers.sandbox.folder() / "scripts";
  fs::create_directories(games / "812-demo");
  fs::create_directories(scripts);
  zeb_test::WriteFile(games / "812-demo" / "Game.xml",
                      R"(<set><local><exe_name value="/nonexistent/demo.exe" exit_code="0"/></local>)"
                      R"(<extra_node><kill_proc_list><proc name="demo.exe"/></kill_proc_list></extra_node></set>)");
  zeb_test::WriteFile(scripts / "zeb_script.py", kScript);
  std::string option = zeb_test::ReadFile(peers.sandbox.OptionFile());
  option = zeb_test::ReplaceOnce(option, R"(<games_root path="/opt/zephorama/games"/>)",
                                 R"(<games_root path=")" + games.string() + R"("/>)");
  option = zeb_test::ReplaceOnce(option, R"(<python_script_path value="/opt/zephorama/scripts/"/>)",
                                 R"(<python_script_path value=")" + scripts.string() + R"(/"/>)");
  option = zeb_test::ReplaceOnce(option, R"(<python_script file="gs_script.py"/>)",
                                 R"(<python_script file="zeb_script.py"/>)");
  peers.sandbox.WriteOption(option);
  peers.Start();
  ASSERT_TRUE(peers.WaitFrames({3, 0, 0}, 1)) << peers.sandbox.RuntimeLog();
  q9::StartAppStream_R reply;
  for (const std::string& frame : peers.indexer.Frames()) {
    if (Ids(frame) == std::make_tuple(3, 0, 0)) reply.ParseFromString(frame.substr(14));
  }
  EXPECT_EQ(reply.error_code(), 116007);
  EXPECT_EQ(reply.err_msg(), "Failed to create game process");
  EXPECT_FALSE(reply.has_play_token());
  // The script ran first, with the order's game.
  const std::string calls = zeb_test::ReadFile(scripts / "calls.jsonl");
  EXPECT_NE(calls.find(R"("do": "init")"), std::string::npos) << calls;
  EXPECT_NE(calls.find(R"("game_id": "812")"), std::string::npos) << calls;
  const std::string log = peers.sandbox.RuntimeLog();
  const auto prepared = log.find("[StartGame] Prepare game environment successful");
  const auto failed = log.find("[GameServer::StartGame]GameStartManager FAILED, gameid = 812");
  ASSERT_NE(prepared, std::string::npos) << log;
  ASSERT_NE(failed, std::string::npos) << log;
  EXPECT_LT(prepared, failed);
  const int before = peers.CountFrames(kHeartbeat);
  EXPECT_TRUE(peers.WaitFrames(kHeartbeat, before + 1));
  EXPECT_TRUE(peers.agent->Running());
}

}  // namespace
