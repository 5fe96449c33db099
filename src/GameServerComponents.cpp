#include "src/GameServerComponents.h"

#include <memory>

#include "ClientBusinessHandler/ClientBusinessHandler.h"
#include "GameProxy/CGameStartManager.h"
#include "src/PlaceholderAudioLocator.h"
#include "src/CVideoStreamChannelMgr.h"
#include "src/GameServer.h"
#include "src/PlaceholderRtcEngine.h"
#include "src/PlaceholderIOHandler.h"

namespace Zephorama::GAMESERVER {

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
    return std::make_shared<ClientBusinessHandler>(owner, std::make_unique<PlaceholderRtcEngine>());
  };
  make.audio_locator = [] { return std::make_shared<PlaceholderAudioLocator>(); };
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
