// The proxy facade: implementation choice, forwarding, the exit sequence,
// and the records it copies.
#include <gtest/gtest.h>

#include "GSINNER.pb.h"
#include "GameProxy/CGameProxy.h"
#include "gameproxy_fakes.h"
#include "support/runtime_log_capture.h"

namespace gameproxy_test {
namespace {

// Facade, factory and implementation all write to one journal, so a test can check the order of
// steps across them. Google Test builds a new fixture for each test, so the journal starts empty.
class GameProxyTest : public ::testing::Test {
 protected:
  // Several tests count runtime log lines. A fatal failure here makes Google Test skip the test
  // body.
  void SetUp() override { ASSERT_FALSE(zeb_test::RuntimeLogPath().empty()); }

  // The factory keeps its product in impl, so tests can reach the implementation behind the
  // facade. Until Initialize causes the factory to run, impl is null and must not be dereferenced.
  std::shared_ptr<zg::CGameProxy> MakeFacade() {
    return std::make_shared<zg::CGameProxy>([this](std::int32_t mode) {
      journal.Add("make " + std::to_string(mode));
      impl = std::make_shared<StandInProxy>(journal, StartBehaviour::kSucceed);
      return impl;
    });
  }

  // The callback captures the fixture and may run on an exit thread, so a test that triggers such
  // an exit has to wait for its journal entry before ending.
  zg::GameProxyCfg Config() {
    zg::GameProxyCfg cfg;
    cfg.on_game_exit = [this](std::uint32_t code) { journal.Add("exit callback " + std::to_string(code)); };
    cfg.audio_device_name = "first";
    return cfg;
  }

  Journal journal;
  std::shared_ptr<StandInProxy> impl;
};

// Mode 1 never reaches the factory, so the full journal holds just the callback with code 0.
TEST_F(GameProxyTest, OtherCaptureModesCreateNothingAndAQuitStillRunsTheExitSequence) {
  auto facade = MakeFacade();
  EXPECT_FALSE(facade->Initialize(Config(), zg::GameProxyCallbacks{}, 1));
  EXPECT_FALSE(journal.Count("make 1"));
  EXPECT_FALSE(facade->StartGame("", 0, "", zg::GameLaunchRecord{}, zg::ProxyStartOptions{}));
  EXPECT_TRUE(facade->QuitGame());
  const std::vector<std::string> want = {"exit callback 0"};
  EXPECT_EQ(journal.Entries(), want);
  EXPECT_EQ(zeb_test::RuntimeLogLinesWith("CGameProxy QuitGame").size(), 1u);
  EXPECT_EQ(zeb_test::RuntimeLogLinesWith("CGameProxy OnExit:0").size(), 1u);
  EXPECT_EQ(zeb_test::RuntimeLogLinesWith("m_proxyCfg OnGameExit:0").size(), 1u);
}

TEST_F(GameProxyTest, TheDefaultFactoryHasNoImplementationYet) {
  zg::CGameProxy facade;
  EXPECT_FALSE(facade.Initialize(Config(), zg::GameProxyCallbacks{}, zg::kCaptureModeFrameBuffer));
}

// The journal is compared without waiting, so the whole sequence has to finish before QuitGame
// returns.
TEST_F(GameProxyTest, QuitRunsTheImplementationThenItsExitHandlingThenTheCallback) {
  auto facade = MakeFacade();
  ASSERT_TRUE(facade->Initialize(Config(), zg::GameProxyCallbacks{}, 3));
  facade->QuitGame();
  const std::vector<std::string> want = {"make 3", "impl.Initialize", "impl.QuitGame", "impl.HandleGameExit",
                                         "exit callback 0"};
  EXPECT_EQ(journal.Entries(), want);
  EXPECT_EQ(impl->owner_, facade.get());
}

// The exit starts in the implementation, passes through the facade and comes back as
// HandleGameExit. Repeating code 4 must give two full runs, not one merged run.
TEST_F(GameProxyTest, EachGameExitRunsTheWholeSequenceOnItsOwnThread) {
  auto facade = MakeFacade();
  ASSERT_TRUE(facade->Initialize(Config(), zg::GameProxyCallbacks{}, 3));
  impl->OnGameExit(4);
  impl->OnGameExit(4);
  // The callback is the last journal entry of a sequence, so once two have arrived both
  // HandleGameExit entries are present.
  ASSERT_TRUE(journal.WaitFor("exit callback 4", 2));
  EXPECT_EQ(journal.Count("impl.HandleGameExit"), 2);
  EXPECT_EQ(zeb_test::RuntimeLogLinesWith("CGameProxy OnExit:4").size(), 2u);
}

TEST_F(GameProxyTest, AnExitThreadKeepsAReleasedFacadeAlive) {
  auto facade = MakeFacade();
  std::weak_ptr<zg::CGameProxy> watch = facade;
  zg::GameProxyCfg cfg = Config();
  // The capture must be weak. A shared_ptr would be held by the local cfg too, and the expiry
  // check at the end could not succeed.
  cfg.on_game_exit = [this, watch](std::uint32_t) { journal.Add(watch.expired() ? "gone" : "alive"); };
  ASSERT_TRUE(facade->Initialize(cfg, zg::GameProxyCallbacks{}, 3));
  facade->OnGameExit(1);
  facade.reset();
  ASSERT_TRUE(journal.WaitFor("alive"));
  // The exit thread may still hold its reference just after the callback writes its entry, so
  // expiry is polled.
  EXPECT_TRUE(zeb_test::WaitUntil([&] { return watch.expired(); }));
}

// A message with no payload returns false and leaves the count at 0; setting the payload moves it
// to 1.
TEST_F(GameProxyTest, PaasConfigIsForwardedOnlyWhenPresent) {
  auto facade = MakeFacade();
  ASSERT_TRUE(facade->Initialize(Config(), zg::GameProxyCallbacks{}, 3));
  NUX::PROTOCOLS::PaasConfigInfo empty;
  EXPECT_FALSE(facade->SetPaasConfig(empty));
  EXPECT_EQ(journal.Count("impl.SetPaasConfig"), 0);
  NUX::PROTOCOLS::PaasConfigInfo config;
  config.set_paas_config("{\"a\":1}");
  EXPECT_TRUE(facade->SetPaasConfig(config));
  EXPECT_EQ(journal.Count("impl.SetPaasConfig"), 1);
}

TEST_F(GameProxyTest, AudioDeviceChangesOnlyTheFacadesConfiguration) {
  auto facade = MakeFacade();
  ASSERT_TRUE(facade->Initialize(Config(), zg::GameProxyCallbacks{}, 3));
  facade->SetAudioDevice("second");
  // Read through the implementation, the configuration shows the later change, while config_seen
  // still has the value from Initialize.
  EXPECT_EQ(impl->GetProxyCfg().audio_device_name, "second");
  EXPECT_EQ(impl->config_seen.audio_device_name, "first");
}

TEST_F(GameProxyTest, ChannelOrdersAreLoggedAndForwarded) {
  auto facade = MakeFacade();
  ASSERT_TRUE(facade->Initialize(Config(), zg::GameProxyCallbacks{}, 3));
  NUX::PROTOCOLS::SetVideoStreamChannel order;
  facade->SetVideoStreamChannel(order, 0);
  EXPECT_EQ(journal.Count("impl.SetVideoStreamChannel"), 1);
  EXPECT_EQ(zeb_test::RuntimeLogLinesWith("[CGameProxy::SetVideoStreamChannel] video setting:").size(), 1u);
}

TEST_F(GameProxyTest, NormalExitCodeIsReportedOnlyOnceConfigured) {
  StandInProxy base(journal, StartBehaviour::kSucceed);
  // Starting at 99 shows that the failed call also writes the output, setting it to 0.
  std::int32_t code = 99;
  EXPECT_FALSE(base.GetNormalExitCode(&code));
  EXPECT_EQ(code, 0);
  base.SetNormalExitCode(true, 5);
  EXPECT_TRUE(base.GetNormalExitCode(&code));
  EXPECT_EQ(code, 5);
  // A null output is accepted, and the result still tells whether a code is configured.
  EXPECT_TRUE(base.GetNormalExitCode(nullptr));
}

TEST_F(GameProxyTest, ACopiedCallbackTableCallsTheSameHandlers) {
  zg::GameProxyCallbacks table;
  table.framed_packet = [this](std::string& packet) { journal.Add("packet " + packet); };
  table.encoded_video = [this](NUX::PROTOCOLS::EncodedVideoStream&) { journal.Add("video"); };
  zg::GameProxyCallbacks copy = table;
  // The handlers take non-const references, so the arguments must be named variables.
  std::string packet = "p";
  copy.framed_packet(packet);
  NUX::PROTOCOLS::EncodedVideoStream video;
  copy.encoded_video(video);
  EXPECT_EQ(journal.Count("packet p"), 1);
  EXPECT_EQ(journal.Count("video"), 1);
  EXPECT_FALSE(copy.unused_9 || copy.unused_31 || copy.unused_32);
}

}  // namespace
}  // namespace gameproxy_test
