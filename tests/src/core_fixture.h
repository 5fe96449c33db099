#pragma once
// Start data and clock helpers shared by the core's suites.
#include <atomic>
#include <chrono>
#include <memory>

#include "src/GameServer.h"
#include "support/wait_until.h"

namespace core_test {

namespace zg = Zephorama::GAMESERVER;

// Idle start, container 17; the indexer link points at a loopback port with
// no listener unless `indexer_port` is given.
inline zg::GSInitParam IdleParam(std::uint16_t indexer_port = 9) {
  zg::GSInitParam param;
  param.container_id = 17;
  param.start_mode = 1;
  param.control_event_handle_interval = 10;
  param.reload_game_list_file_interval = 60000;
  param.fps_check_interval = 1000;
  param.fps_warning_limit = 20;
  param.token_expire_time = 180;
  param.broadcast_player_info_interval = 3000;
  param.version = "9.9.9(test)";
  param.indexer.indexer_url = "ws://127.0.0.1:" + std::to_string(indexer_port) + "/";
  param.indexer.refresh_url = "http://127.0.0.1:9/token";
  param.indexer.register_heartbeat_interval = 10000;
  return param;
}

// Moves the clock by `step` and waits (bounded) until the main loop has seen
// the new time: a marker posted now, due just before the new time, runs only
// then, after every entry that fell due earlier.
inline bool AdvanceUntilLoopRan(zg::GameServer& server, zg::ManualClock& clock, std::chrono::milliseconds step) {
  auto ran = std::make_shared<std::atomic<bool>>(false);
  zg::GameServerEvent marker;
  marker.id = 4100;
  marker.delay_ms = static_cast<std::uint32_t>(step.count()) - 1;
  marker.callback = [ran](std::int32_t, std::intptr_t, std::int32_t) { *ran = true; };
  server.PostEvent(marker);
  clock.Advance(step);
  return zeb_test::WaitUntil([&] { return ran->load(); });
}

inline zg::GameServerEvent OwnEvent(std::int32_t id, std::int32_t param2 = 0) {
  zg::GameServerEvent event;
  event.id = id;
  event.param2 = param2;
  return event;
}

}  // namespace core_test
