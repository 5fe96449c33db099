#pragma once
// The agent's core in the test's own process: the real session handler on a
// real engine wrapper (the engine library named by path), the real IO
// handler over the test's audio pump, the real channel manager when asked,
// and the recording fakes for every other component. The parts are written
// into the test's own members, so that the test reaches them by name.
#include <cstdint>
#include <memory>
#include <string>

#include "ClientBusinessHandler/ClientBusinessHandler.h"
#include "ClientBusinessHandler/RtcEngineWrapper.h"
#include "common/DebugInfoSettings.h"
#include "src/CGSIOHandler.h"
#include "src/CVideoStreamChannelMgr.h"
#include "tests/src/core_fixture.h"
#include "tests/src/recording_fakes.h"

namespace core_test {

// The frame flag the players' frames carry in these tests ("QUAV").
constexpr std::uint32_t kInProcessProjFlag = 0x56415551;

struct InProcessAgentOptions {
  std::string engine_path;
  std::uint32_t buffer_cache_size = 8;
  std::uint32_t key_frame_interval_ms = 0;
};

// Where the parts go. Without `channels` the fakes' recording channel
// manager stays.
struct InProcessAgentParts {
  std::shared_ptr<zg::ClientBusinessHandler>& handler;
  std::shared_ptr<zg::CGSIOHandler>& io;
  std::unique_ptr<zg::GameServer>& server;
  std::shared_ptr<zg::CVideoStreamChannelMgr>* channels = nullptr;
};

// Builds, initialises and starts the core in idle mode, players proving the
// play token, and binds the proxy's callback table to it. Empty on success,
// otherwise the step that failed.
inline std::string StartInProcessAgent(const InProcessAgentOptions& options, Fakes& fakes,
                                       zg::AudioPumpFactory make_audio_pump, zg::GameProxyCallbacks& callbacks,
                                       InProcessAgentParts parts) {
  zg::DebugInfoValues switches;
  switches.play_token = 1;  // the option file's default: players prove the play token
  zg::DebugInfoSettings::instance().Set(switches);
  zg::GameServerOptions server_options = fakes.Options(zg::SystemClock::instance());
  const std::string engine = options.engine_path;
  server_options.components.client_business_handler = [parts, engine](zg::IClientBusinessOwner& owner) {
    parts.handler = std::make_shared<zg::ClientBusinessHandler>(owner, std::make_unique<zg::RtcEngineWrapper>(engine));
    return parts.handler;
  };
  server_options.components.io_handler = [parts, make_audio_pump](zg::GameServer& owner) {
    zg::CGSIOHandlerOptions io_options;
    io_options.make_audio_pump = make_audio_pump;
    parts.io = std::make_shared<zg::CGSIOHandler>(owner, io_options);
    return parts.io;
  };
  if (parts.channels != nullptr) {
    server_options.components.channel_manager = [parts](zg::GameServer& owner) {
      *parts.channels = std::make_shared<zg::CVideoStreamChannelMgr>(owner, owner.GetClock());
      return *parts.channels;
    };
  }
  parts.server = std::make_unique<zg::GameServer>(std::move(server_options));
  zg::GSInitParam param = IdleParam();
  param.video.no_gop_i_frame_gen_interval = options.key_frame_interval_ms;
  param.client_net.proj_flag = kInProcessProjFlag;
  param.client_net.buf_cache_size = options.buffer_cache_size;
  param.client_net.alive_check_time_limit = 60000;
  std::int32_t code = 0;
  if (!parts.server->InitializeGS(&param, &code)) return "core initialise failed: " + std::to_string(code);
  zg::GameStartupParam startup;
  if (!parts.server->Startup(&startup, &code)) return "core start-up failed";
  parts.server->RegisterProxyCallbacks(callbacks);
  return std::string();
}

}  // namespace core_test
