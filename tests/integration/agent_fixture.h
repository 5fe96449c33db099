#pragma once
// The real agent executable against real peers on loopback: the indexer
// stand-in (a websocket server that records frames and plays scripted ones)
// and the python HTTP peer as the link-token service. Delays are shortened
// through the option file.
#include <gtest/gtest.h>

#include <google/protobuf/message.h>

#include <filesystem>
#include <string>
#include <tuple>
#include <vector>

#include "tests/main/entry_support.h"
#include "tests/net/indexer_standin_peer.h"
#include "support/net_test_support.h"
#include "protocol/ProtoPacker.h"
#include "protocol/transLayerId.h"
#include "support/files.h"
#include "support/websocket_test_client.h"
#include "sdk_zeb_usb_map.pb.h"

namespace e2e_test {

namespace zg = Zephorama::GAMESERVER;
using namespace std::chrono_literals;

constexpr long long kContainerId = 4200000001LL;
constexpr char kLinkToken[] = "LT-E2E-1";
constexpr std::uint32_t kHeartbeatMs = 300;

// (link side, major, minor) of a frame; all -1 for a frame without a header.
inline std::tuple<int, int, int> Ids(const std::string& frame) {
  if (frame.size() < 14) return {-1, -1, -1};
  const auto byte = [&](std::size_t at) { return static_cast<unsigned char>(frame[at]); };
  return {byte(10), byte(11), byte(12) | (byte(13) << 8)};
}

// The frames of ids (3, major, minor) the player received, bodies parsed.
template <class Message>
std::vector<Message> Received(zeb_test::WebsocketTestClient& player, int major, int minor) {
  std::vector<Message> found;
  for (const auto& message : player.Messages()) {
    if (Ids(message.payload) != std::make_tuple(3, major, minor)) continue;
    found.emplace_back();
    found.back().ParseFromString(message.payload.substr(14));
  }
  return found;
}

// A frame of ids (link side, major, minor) around `body` as it is, whether
// it parses or not.
inline std::string FramedBody(int link_side, int major, int minor, const std::string& body) {
  zg::transLayerId id;
  id.linkSide = static_cast<std::uint8_t>(link_side);
  id.major = static_cast<std::uint8_t>(major);
  id.minor = static_cast<std::uint16_t>(minor);
  std::string frame;
  zg::ProtoPacker::Instance().AppendFrame(id, body, frame);
  if (frame.size() >= 4) frame.replace(0, 4, "QUAV");  // the project flag, as the indexer sends it
  return frame;
}

inline std::string Framed(int link_side, int major, int minor, const google::protobuf::Message& body) {
  return FramedBody(link_side, major, minor, body.SerializeAsString());
}

// A player's frame of one key of virtual key code `key` in `state`.
inline std::string KeyFrame(int key, Q9::PROTOCOLS::InputOperState state) {
  Q9::PROTOCOLS::DeviceOpInput input;
  auto* op = input.add_device_input_list();
  op->set_device_type(Q9::PROTOCOLS::KEYBOARD);
  op->mutable_keyboard_op()->set_input_op(key);
  op->mutable_keyboard_op()->set_input_state(state);
  return Framed(3, 1, 2, input);
}

// The link-token service's script: it checks the signed x-token of the
// sample container's key and answers with kLinkToken.
inline std::string TokenServiceScript() {
  return std::string(R"({"check": "xtoken", "secret": "sample-secret-access-key", "key_id": "sample-access-key-id", )") +
         R"("cid": )" + std::to_string(kContainerId) + R"(, "body": "{\"code\":0,\"msg\":\"\",\"data\":\")" +
         kLinkToken + R"(\"}"})";
}

// A sandbox whose registry names the stand-in and the token service, and
// whose heartbeats come every kHeartbeatMs.
class AgentAgainstPeers {
 public:
  explicit AgentAgainstPeers(zeb_net_test::StandInScript script,
                             zeb_test::SandboxEngine engine = zeb_test::SandboxEngine::kLoopback)
      : indexer(WithToken(std::move(script))), sandbox(false, engine) {
    tokens.Script(TokenServiceScript());
    const auto key = sandbox.Root() / "etc" / "registry" / "HKLM" / "SOFTWARE" / "zephorama";
    zeb_test::WriteFile(key / "indexer.sz", indexer.Url());
    zeb_test::WriteFile(key / "refresh_token.sz", tokens.Url("/refresh"));
    sandbox.WriteOption(zeb_test::ReplaceOnce(zeb_test::SampleOptionText(),
                                              R"(<register_heartbeat_interval value="10000"/>)",
                                              R"(<register_heartbeat_interval value=")" +
                                                  std::to_string(kHeartbeatMs) + R"("/>)"));
  }

  void Start(const zeb_test::Env& env = {}) {
    agent = std::make_unique<zeb_test::AgentProcess>(sandbox, zeb_test::IdleArgs(sandbox, kContainerId), env);
  }

  int CountFrames(const std::tuple<int, int, int>& ids) const {
    int count = 0;
    for (const std::string& frame : indexer.Frames()) count += Ids(frame) == ids ? 1 : 0;
    return count;
  }
  bool WaitFrames(const std::tuple<int, int, int>& ids, int count) const {
    return zeb_test::WaitUntil([&] { return CountFrames(ids) >= count; }, 30s);
  }

  zeb_net_test::LoopbackServer tokens;
  zeb_net_test::IndexerStandIn indexer;
  zeb_test::AgentSandbox sandbox;
  std::unique_ptr<zeb_test::AgentProcess> agent;

 private:
  static zeb_net_test::StandInScript WithToken(zeb_net_test::StandInScript script) {
    script.expect_token = kLinkToken;
    return script;
  }
};

inline const std::tuple<int, int, int> kHeartbeat{2, 1, 0};

// Where the game of a start order lives in a sandbox.
struct DemoGameFolders {
  std::filesystem::path games;    // the option file's game root
  std::filesystem::path game;     // game 812 ("demo") below it
  std::filesystem::path scripts;  // the option file's script folder
};

// Game 812 ("demo") under the sandbox's game root, as the start orders of
// these tests name it: the test game copied in, a Game.xml that runs
// `program` (the test game when empty) with `exe_args` and names the test
// game for the kill list, the environment script `script`, and the option
// file pointing at the game root and the script.
inline DemoGameFolders InstallDemoGame(AgentAgainstPeers& peers, const std::string& program,
                                       const std::string& exe_args, const std::string& script) {
  namespace fs = std::filesystem;
  DemoGameFolders folders;
  folders.games = peers.sandbox.folder() / "games";
  folders.game = folders.games / "812-demo";
  folders.scripts = peers.sandbox.folder() / "scripts";
  fs::create_directories(folders.game);
  fs::create_directories(folders.scripts);
  fs::copy_file(ZEB_TEST_GAME_PATH, folders.game / "testgame");
  const std::string exe = program.empty() ? (folders.game / "testgame").string() : program;
  zeb_test::WriteFile(folders.game / "Game.xml",
                      R"(<set><local><exe_name value=")" + exe + R"(" exit_code="0"/>)"
                      R"(<exe_args value=")" + exe_args + R"("/></local>)"
                      R"(<extra_node><kill_proc_list><proc name="testgame"/></kill_proc_list></extra_node></set>)");
  zeb_test::WriteFile(folders.scripts / "zeb_script.py", script);
  std::string option = zeb_test::ReadFile(peers.sandbox.OptionFile());
  option = zeb_test::ReplaceOnce(option, R"(<games_root path="/opt/zephorama/games"/>)",
                                 R"(<games_root path=")" + folders.games.string() + R"("/>)");
  option = zeb_test::ReplaceOnce(option, R"(<python_script_path value="/opt/zephorama/scripts/"/>)",
                                 R"(<python_script_path value=")" + folders.scripts.string() + R"(/"/>)");
  option = zeb_test::ReplaceOnce(option, R"(<python_script file="gs_script.py"/>)",
                                 R"(<python_script file="zeb_script.py"/>)");
  peers.sandbox.WriteOption(option);
  return folders;
}

}  // namespace e2e_test
