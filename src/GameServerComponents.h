#pragma once
// How the core makes its components, and the injectable parts of its quit
// path. The product uses the defaults; tests hand in recording fakes, a
// recorded process exit and short delays.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "ClientBusinessHandler/IClientBusinessHandler.h"
#include "ClientBusinessHandler/IClientBusinessOwner.h"
#include "GameProxy/IGameStartManager.h"
#include "GameProxy/IGameStartOwner.h"
#include "audio/IAudioLocator.h"
#include "common/Clock.h"
#include "net/CMsgSDKManager.h"
#include "net/CShareMemChannel.h"
#include "net/IIndexerOwner.h"
#include "net/IndexerExchangeEndpoint.h"
#include "src/IGSIOHandler.h"
#include "src/IVideoStreamChannelMgr.h"

namespace Zephorama::GAMESERVER {

class GameServer;

// One factory per component; a factory that returns nothing fails the
// initialisation.
struct GameServerComponents {
  std::function<std::shared_ptr<IGameStartManager>(IGameStartOwner& owner)> game_start_manager;
  std::function<std::shared_ptr<IGSIOHandler>(GameServer& owner)> io_handler;
  std::function<std::shared_ptr<IndexerExchangeEndpoint>(IIndexerOwner& owner)> indexer_endpoint;
  std::function<std::shared_ptr<IVideoStreamChannelMgr>(GameServer& owner)> channel_manager;
  std::function<std::shared_ptr<CMsgSDKManager>()> msg_sdk_manager;
  std::function<std::shared_ptr<IClientBusinessHandler>(IClientBusinessOwner& owner)> client_business_handler;
  std::function<std::shared_ptr<IAudioLocator>()> audio_locator;
};

// The components of the running agent, each with its real backend (the RTC
// engine is the library beside the executable).
GameServerComponents DefaultGameServerComponents();

// The URL channel with the game.
ShareMemChannelCfg UrlChannelConfig();

struct GameServerOptions {
  const Clock* clock = &SystemClock::instance();
  GameServerComponents components = DefaultGameServerComponents();
  // Ends the process once the game has been quit; the default writes out the
  // logs first.
  std::function<void(int exit_code)> exit_process;
  // From a kick (illegal behaviour, changed game file) to the quit.
  std::uint32_t kick_quit_delay_ms = 2000;
  // From the start-up to the first game-file digest check, and between the
  // later checks.
  std::uint32_t first_protect_check_delay_ms = 15000;
  std::uint32_t protect_check_interval_ms = 15000;
  // Replaces the personal archive upload at game end; empty: the
  // configured script uploads it.
  std::function<void()> upload_personal_storage;
  // The longest wait for the environment preparation script, by `clock`.
  std::chrono::milliseconds env_prepare_timeout = std::chrono::seconds(180);
  ShareMemChannelCfg url_channel = UrlChannelConfig();
  // The evidence of an illegal-behaviour report is uploaded only from this
  // folder (empty: the in-game agent's log folder) and below this size.
  std::string evidence_folder;
  std::uint64_t evidence_size_limit = 16u * 1024u * 1024u;
  // The X display of the debug video window (empty: none); unset: DISPLAY.
  std::optional<std::string> video_display;
};

}  // namespace Zephorama::GAMESERVER
