#include "src/GameServerComponents.h"

#include <memory>

#include "ClientBusinessHandler/ClientBusinessHandler.h"
#include "ClientBusinessHandler/RtcEngineWrapper.h"
#include "GameProxy/CGameStartManager.h"
#include "common/LogMessage.h"
#include "libs/rtc_engine/RtcEngine.h"
#include "platform/system_paths.h"
#include "src/CoreLogLevel.h"
#include "audio/CAudioLocator.h"
#include "src/CVideoStreamChannelMgr.h"
#include "src/GameServer.h"
#include "src/PlaceholderRtcEngine.h"
#include "src/PlaceholderIOHandler.h"

namespace Zephorama::GAMESERVER {

namespace {

// The RTC engine library beside the executable; without it the agent runs
// on, with the stand-in that reaches no player.
std::unique_ptr<IRtcEngineWrapper> MakeRtcEngine() {
  const std::string path = platform::JoinPath(platform::ExecutableFolder().string(), kRtcEngineLibraryName);
  auto engine = std::make_unique<RtcEngineWrapper>(path);
  if (engine->LoadRtcLibrary()) return engine;
  ZEB_LOG(corelog::kError) << "[GameServer] the RTC engine library " << path << " cannot be used";
  return std::make_unique<PlaceholderRtcEngine>();
}

}  // namespace

GameServerComponents DefaultGameServerComponents() {
  GameServerComponents make;
  make.game_start_manager = [](IGameStartOwner& owner) { return std::make_shared<CGameStartManager>(owner); };
  make.io_handler = [](GameServer&) { return std::make_shared<PlaceholderIOHandler>(); };
  make.indexer_endpoint = [](IIndexerOwner& owner) { return std::make_shared<IndexerExchangeEndpoint>(owner); };
  make.channel_manager = [](GameServer& owner) {
    return std::make_shared<CVideoStreamChannelMgr>(owner, owner.GetClock());
  };
  make.msg_sdk_manager = [] { return std::make_shared<CMsgSDKManager>(); };
  make.client_business_handler = [](IClientBusinessOwner& owner) {
    return std::make_shared<ClientBusinessHandler>(owner, MakeRtcEngine());
  };
  make.audio_locator = [] { return std::make_shared<CAudioLocator>(); };
  return make;
}

ShareMemChannelCfg UrlChannelConfig() {
  ShareMemChannelCfg cfg;
  cfg.mem_name = "captureurl_mem_20240506";
  cfg.mem_size = CShareMemChannel::kUrlBlockSize;
  cfg.read_lock_name = "captureurl_read_lock_20240506";
  cfg.write_lock_name = "captureurl_write_lock_20240506";
  return cfg;
}

}  // namespace Zephorama::GAMESERVER
