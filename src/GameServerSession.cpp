// What the session handler asks of the core on its road: the session id,
// the start of the order's game, the streaming start for one player, the
// decision to end with the last player and the values of its reports.
#include "GSM_GS.pb.h"
#include "common/LogMessage.h"
#include "src/CoreLogLevel.h"
#include "src/GameServer.h"
#include "zeb_indexer.pb.h"

namespace Zephorama::GAMESERVER {

namespace {
// Handed to ForceQuit, which posts the quit event with this delay, two seconds.
constexpr std::uint32_t kNoUserQuitDelayMs = 2000;
}  // namespace

// Answers from the stored start order, so the id changes when another order is stored.
std::int64_t GameServer::GetSessionId() { return StoredStartOrder().sid(); }

// Forwards to the overload that takes pointers; its detail code is dropped here.
bool GameServer::StartGameWithRequest(const NUX::PROTOCOLS::GSMStartGame& order, std::int32_t& code) {
  std::int32_t detail = 0;
  return StartGameWithRequest(order, &code, &detail);
}

bool GameServer::CheckStartStreaming(NUX::PROTOCOLS::GSMStartStreaming& request,
                                     NUX::PROTOCOLS::GSMStartStreaming_R& reply) {
  // Passing the address picks the pointer overload; passing the reference would make this method
  // call itself.
  return CheckStartStreaming(request, &reply);
}

// Translates between the handler's seat and the core's player. Session id and link state only go
// in; input index and video channel also come back.
bool GameServer::StartStreaming(NUX::PROTOCOLS::GSMStartStreaming& request, NUX::PROTOCOLS::GSMStartStreaming_R& reply,
                                StreamingSeat& seat, std::int32_t game_mode) {
  StreamingPlayer player;
  player.input_index = seat.input_index;
  player.video_channel = seat.video_channel;
  player.session_id = seat.session_id;
  player.link_state = seat.state;
  const bool started = StartStreaming(request, &reply, player, game_mode);
  // Copied back even when the start failed, so the seat shows whatever the core left in the
  // player.
  seat.input_index = player.input_index;
  seat.video_channel = player.video_channel;
  return started;
}

// Returns true when a quit has been scheduled. The agent stays only if both flags and the stop
// mark are false; one of them is enough to end it. Each flag is loaded once, so the log shows the
// values that decide.
bool GameServer::DoNoUserQuit() {
  const bool idle = quit_when_idle_.load();
  const bool buttons = has_button_input_.load();
  ZEB_LOG(corelog::kWarning) << "[GameServer::DoNoUserQuit] quitWhenIdle=" << (idle ? 1 : 0)
                             << ", hasButtonInput=" << (buttons ? 1 : 0);
  if (!idle && !buttons && !session_stopped_.load()) {
    ZEB_LOG(corelog::kWarning) << "[GameServer::DoNoUserQuit] gls ask not to quit when idle, user has no opt.";
    return false;
  }
  ForceQuit(kNoUserQuitDelayMs);
  return true;
}

void GameServer::OnSessionStopped() {
  ZEB_LOG(corelog::kInfo) << "[GameServer::OnSessionStopped] the stop order is done, the agent ends with its last player";
  // Only sets the mark; the quit itself comes with the next DoNoUserQuit.
  session_stopped_ = true;
}

// The times are loaded one by one, so they need not belong to one moment. The two end times are
// set only when their step succeeds or the archive is skipped, so a failed step leaves its end
// time as it was.
SessionReportValues GameServer::GetSessionReportValues() {
  SessionReportValues values;
  values.gpu_bus_id = settings_.nvgpubusid;
  values.game_start_time = game_start_time_.load();
  values.game_init_start_time = env_prepare_start_.load();
  values.game_init_end_time = env_prepare_end_.load();
  values.archive_download_start_time = archive_download_start_.load();
  values.archive_download_end_time = archive_download_end_.load();
  values.game_process_start_time = game_ready_time_.load();
  values.game_exit_code = game_exit_code_.load();
  {
    // Held just for copying the list, so the caller can read its copy without the lock.
    std::lock_guard<std::mutex> guard(process_reports_lock_);
    values.process_records = process_reports_;
  }
  return values;
}

}  // namespace Zephorama::GAMESERVER
