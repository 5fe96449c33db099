#pragma once
// The indexer's orders that start and stop the real agent executable's
// session in the tests and harnesses that drive it through the indexer
// stand-in: the start order of game 812 ("demo") in H.264, the stop order,
// the agent's reply, and the test game processes a run leaves behind.
#include <signal.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/process_snapshot.h"
#include "tests/integration/agent_fixture.h"
#include "zeb_indexer.pb.h"

namespace e2e_test {

inline constexpr std::int64_t kStartOrderSid = 4242;

// What the start order asks of the stream. Rates the order leaves out stay
// unset in the message, as an indexer that names none sends it.
struct StartOrderSpec {
  int width = 1280;
  int height = 720;
  int fps = 60;
  int default_kbps = 4000;
  int max_kbps = 8000;
  std::optional<int> min_kbps;
  bool rtc_rates = false;   // the RTC part names the rates too
  std::string rtc_config;   // empty: none
};

inline Q9::PROTOCOLS::StartAppStream DemoStartOrder(int ws_port, const StartOrderSpec& spec = {}) {
  Q9::PROTOCOLS::StartAppStream order;
  order.set_sid(kStartOrderSid);
  order.mutable_start_app_spec()->set_app_id(812);
  order.mutable_start_app_spec()->set_install_dir("demo");
  auto* encode = order.add_encode_spec();
  encode->set_enc_format(Q9::PROTOCOLS::StreamEncFormat(1));  // H.264
  encode->set_reso_width_default(spec.width);
  encode->set_reso_height_default(spec.height);
  encode->set_reso_bitrate_default(spec.default_kbps);
  encode->set_reso_bitrate_max(spec.max_kbps);
  if (spec.min_kbps) encode->set_reso_bitrate_min(*spec.min_kbps);
  encode->set_reso_fps_default(spec.fps);
  auto* rtc = order.mutable_rtc_spec();
  rtc->set_signal_ws_port(ws_port);
  if (spec.rtc_rates) {
    rtc->set_reso_bitrate_default(spec.default_kbps);
    rtc->set_reso_bitrate_max(spec.max_kbps);
    if (spec.min_kbps) rtc->set_reso_bitrate_min(*spec.min_kbps);
  }
  if (!spec.rtc_config.empty()) rtc->set_rtc_config(spec.rtc_config);
  return order;
}

// The stop order of a session that its player ended.
inline Q9::PROTOCOLS::StopAppStream SessionOverStop() {
  Q9::PROTOCOLS::StopAppStream stop;
  stop.set_msg("session over");
  stop.set_quit_reason(Q9::PROTOCOLS::CLIENT_TRIGGERED);
  return stop;
}

// The agent's last answer to the start order, once one came within
// `patience`.
inline std::optional<Q9::PROTOCOLS::StartAppStream_R> StartReply(const AgentAgainstPeers& peers,
                                                                 std::chrono::seconds patience = 30s) {
  if (!zeb_test::WaitUntil([&] { return peers.CountFrames({3, 0, 0}) >= 1; }, patience)) return std::nullopt;
  Q9::PROTOCOLS::StartAppStream_R reply;
  for (const std::string& frame : peers.indexer.Frames()) {
    if (Ids(frame) == std::make_tuple(3, 0, 0)) reply.ParseFromString(frame.substr(14));
  }
  return reply;
}

// The running processes of the test game installed as game 812 under the
// game root `games` (InstallDemoGame).
inline std::vector<int> RunningDemoGames(const std::filesystem::path& games) {
  const std::filesystem::path program = games / "812-demo" / "testgame";
  std::vector<int> running;
  for (const auto& entry : Zephorama::platform::SnapshotProcesses()) {
    if (entry.name != "testgame" || entry.Ended()) continue;
    std::error_code error;
    const std::filesystem::path exe =
        std::filesystem::read_symlink("/proc/" + std::to_string(entry.pid) + "/exe", error);
    if (!error && exe == program) running.push_back(entry.pid);
  }
  return running;
}

// The agent leaves its game running when it ends without a quit (the game's
// fate is its monitor's business): a test or harness ends the one it started.
inline void EndDemoGames(const std::filesystem::path& games) {
  for (const int pid : RunningDemoGames(games)) ::kill(pid, SIGTERM);
}

}  // namespace e2e_test
