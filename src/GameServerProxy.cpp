// What the game start manager takes from the core for each proxy: the
// callback table through which the game side reports, the process start
// reports and the game's ready time.
#include <chrono>

#include "GSINNER.pb.h"
#include "GameProxy/GameProxyCallbacks.h"
#include "common/LogMessage.h"
#include "src/CoreLogLevel.h"
#include "src/GameServer.h"
#include "zeb_indexer.pb.h"

namespace Zephorama::GAMESERVER {

namespace nux = NUX::PROTOCOLS;

// Entries whose handlers belong to the IO handler, the statistics keeping
// and the in-game agent relays stay unset until those parts exist; the proxy
// side checks an entry before calling it.
void GameServer::RegisterProxyCallbacks(GameProxyCallbacks& callbacks) {
  callbacks.iga_output_log = [](nux::IGAOutputLog& log) {
    ZEB_LOG(corelog::kInfo) << "[GAME_CRASH_LOG] " << log.log();
  };
  callbacks.capture_status = [](nux::CaptureStatus&) {};
  callbacks.video_device_dispatch = [](nux::VideoDeviceDispatchMsg&) {};
  callbacks.gsm_msg = [](nux::GSMMsg&) {};
  callbacks.no_input_check = [](nux::NoInputCheck&) {};
  callbacks.short_video_notify = [](nux::ShortVideoNotify&) {};
  callbacks.ime_status = [](nux::IMEStatus&) {};
  callbacks.game_state_event = [this](Q9::PROTOCOLS::Event_ZEB2IDX& event) { ForwardIndexerEvent(&event); };
}

void GameServer::AddProcessReport(const std::string& report) {
  std::lock_guard<std::mutex> guard(process_reports_lock_);
  process_reports_.push_back(report);
}

std::vector<std::string> GameServer::TakeProcessReports() {
  std::lock_guard<std::mutex> guard(process_reports_lock_);
  std::vector<std::string> taken;
  taken.swap(process_reports_);
  return taken;
}

void GameServer::StampGameReadyTime() {
  const std::int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(clock_.now().time_since_epoch()).count();
  std::int64_t unset = 0;
  game_ready_time_.compare_exchange_strong(unset, now);
}

}  // namespace Zephorama::GAMESERVER
