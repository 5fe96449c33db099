#include "src/GameServerComponents.h"

#include <chrono>
#include <memory>

#include "ClientBusinessHandler/ClientBusinessHandler.h"
#include "ClientBusinessHandler/RtcEngineWrapper.h"
#include "platform/power_off.h"
#include "GameProxy/CGameStartManager.h"
#include "libs/rtc_engine/RtcEngine.h"
#include "platform/system_paths.h"
#include "src/GameAudioPump.h"
#include "src/CGSIOHandler.h"
#include "audio/CAudioLocator.h"
#include "src/CVideoStreamChannelMgr.h"
#include "src/GameServer.h"

namespace Zephorama::GAMESERVER {

namespace {

// A Steam library host is powered off this long after its stop order.
constexpr std::chrono::milliseconds kSteamPowerOffDelay{300000};

// The RTC engine library beside the executable. The session handler loads
// it at its initialisation; a library that does not load fails the start-up.
std::unique_ptr<IRtcEngineWrapper> MakeRtcEngine() {
  return std::make_unique<RtcEngineWrapper>(
      platform::JoinPath(platform::ExecutableFolder().string(), kRtcEngineLibraryName));
}

}  // namespace

GameServerComponents DefaultGameServerComponents() {
  GameServerComponents make;
  make.game_start_manager = [](IGameStartOwner& owner) { return std::make_shared<CGameStartManager>(owner); };
  make.io_handler = [](GameServer& owner) {
    CGSIOHandlerOptions options;
    options.make_audio_pump = [] { return std::make_shared<GameAudioPump>(); };
    return std::make_shared<CGSIOHandler>(owner, options);
  };
  make.indexer_endpoint = [](IIndexerOwner& owner) { return std::make_shared<IndexerExchangeEndpoint>(owner); };
  make.channel_manager = [](GameServer& owner) {
    return std::make_shared<CVideoStreamChannelMgr>(owner, owner.GetClock());
  };
  make.msg_sdk_manager = [] { return std::make_shared<CMsgSDKManager>(); };
  make.client_business_handler = [](IClientBusinessOwner& owner) {
    auto handler = std::make_shared<ClientBusinessHandler>(owner, MakeRtcEngine());
    // Only the running agent may switch its host off.
    handler->SetPowerOffHook([] { platform::PowerOffHost(); }, kSteamPowerOffDelay);
    return handler;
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
