// Proxy handlers that depend on the started game: the channel list request
// is answered only for an outside agent, and the agent's configuration
// names the running game.
#include <gtest/gtest.h>

#include "GSINNER.pb.h"
#include "GameProxy/GameProxyCallbacks.h"
#include "tests/src/game_start_fixture.h"

namespace {

using core_test::GameStartTest;
namespace zg = Zephorama::GAMESERVER;

class StartedGameHandlers : public GameStartTest {
 protected:
  void Start(std::int32_t capture_mode) {
    fakes_.start->capture_mode = capture_mode;
    Init();
    MakeGame(5, "demo");
    ASSERT_TRUE(server_->StartGameWithRequest(Order(), nullptr, nullptr));
    server_->RegisterProxyCallbacks(callbacks_);
    fakes_.journal.Clear();
  }
  zg::GameProxyCallbacks callbacks_;
};

// In-process capture keeps its channels itself: the request goes unanswered.
TEST_F(StartedGameHandlers, ChannelListOnlyForAnOutsideAgent) {
  for (const std::int32_t mode : {3, 1}) {
    Start(mode);
    NUX::PROTOCOLS::GetVideoStreamChannels request;
    request.set_iga_cc(44);
    callbacks_.get_video_stream_channels(request);
    const std::vector<std::string> expected =
        mode == 3 ? std::vector<std::string>{}
                  : std::vector<std::string>{"channels.GetVideoStreamChannels 44", "io.GetVideoStreamChannels 44"};
    EXPECT_EQ(fakes_.journal.Entries(), expected) << mode;
    server_.reset();
  }
}

TEST_F(StartedGameHandlers, AgentConfigurationNamesTheRunningGame) {
  Start(3);
  NUX::PROTOCOLS::IGAInitCfg config;
  callbacks_.iga_init_cfg(config);
  const zg::GameStartInfo info = server_->GetGameStartInfo();
  EXPECT_EQ(config.game_id(), 5u);
  EXPECT_EQ(config.game_base_path(), info.game_pkg_path);
  EXPECT_EQ(config.game_cfg_path(), info.game_xml_path);
  EXPECT_FALSE(config.game_cfg_path().empty());
  EXPECT_EQ(config.video_cap_mode(), 3u);
  EXPECT_EQ(config.audio_dev_name(), server_->GetAudioDeviceName());
}

}  // namespace
