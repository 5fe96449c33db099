// Every road to the end of a game: the forced quit, the idle-quit flags and
// the game end with its one-time archive upload.
#include "ZEB_SDK.pb.h"
#include "common/LogMessage.h"
#include "common/LogLevel.h"
#include "src/GameServer.h"
#include "zeb_indexer.pb.h"

namespace Zephorama::GAMESERVER {

void GameServer::ForceQuit(std::uint32_t delay_ms) {
  ZEB_LOG(loglevel::kInfo) << "Force quit, GS will Quit after " << delay_ms;
  state_ = kStateQuitting;
  GameServerEvent quit;
  quit.id = kEventQuit;
  quit.delay_ms = delay_ms;
  PostEvent(quit);
}

bool GameServer::HasArchiveUpload() const {
  std::lock_guard<std::mutex> guard(orders_lock_);
  return stop_order_->has_archive_upload_spec() && stop_order_->archive_upload_spec().has_uploadspec();
}

void GameServer::SetIdleQuitFlags(bool quit_when_idle, bool has_button_input) {
  quit_when_idle_ = quit_when_idle;
  has_button_input_ = has_button_input;
}

// The archive goes up at most once per process, whichever thread ends first.
void GameServer::DoGameEnd(std::int32_t exit_code) {
  ZEB_LOG(loglevel::kInfo) << "GameServer DoGameEnd:" << exit_code;
  game_exit_code_ = exit_code;
  const bool upload_wanted = HasArchiveUpload() && (!has_button_input_ || frames_.total.load() == 0);
  bool uploaded = false;
  if (upload_wanted && archive_uploaded_.compare_exchange_strong(uploaded, true)) {
    ZEB_LOG(loglevel::kError) << "UploadPersonalStorage";
    UploadPersonalStorage();
  }
  state_ = kStateQuitting;
  GameServerEvent ended;
  ended.id = kEventGameEnd;
  ended.param1 = exit_code;
  PostEvent(ended);
}

}  // namespace Zephorama::GAMESERVER
