// The proxy's microphone and sound-card slots over a simulated pair of
// audio cable lines.
#include <gtest/gtest.h>

#include "GameProxy/CFBCGameProxy.h"
#include "ZEB_SDK.pb.h"
#include "audio/AudioEndpointSystemChoice.h"
#include "audio/AudioInputMap.h"
#include "tests/doubles/simulated_audio_system.h"
#include "support/runtime_log_capture.h"
#include "support/wait_until.h"

namespace Zephorama::GAMESERVER {
namespace {

using platform::AudioFlow;

// One chunk of filler; the tests look at how many bytes arrive, not at their content.
NUX::PROTOCOLS::GameAudioData Audio(std::size_t bytes) {
  NUX::PROTOCOLS::GameAudioData audio;
  audio.add_audio_data(std::string(bytes, 'm'));
  return audio;
}

// The input map and the current audio system are shared by the whole process, so both are reset
// around every test. The proxy is built before SetUp installs the simulated system, which works
// only as long as it looks the system up when audio comes in.
class ProxyAudioInputTest : public ::testing::Test {
 protected:
  void SetUp() override {
    zeb_test::RuntimeLogPath();
    system_ = platform::SimulatedAudioSystem::WithCableLines();
    SetCurrentAudioEndpointSystem(system_);
    AudioInputMap::Instance().Clear();
  }
  void TearDown() override {
    AudioInputMap::Instance().Clear();
    SetCurrentAudioEndpointSystem(nullptr);
  }
  std::shared_ptr<platform::SimulatedAudioSystem> system_;
  CFBCGameProxy proxy_{CFBCGameProxy::Options{}};
  const AudioSourceFormat stereo_{2, 16, 48000};
};

TEST_F(ProxyAudioInputTest, MicrophoneReusesItsPlaybackAndSoundCardRenewsIt) {
  const zeb_test::RuntimeLogDelta log;
  proxy_.InputMicrophoneData(stereo_, Audio(4046));
  proxy_.InputMicrophoneData(stereo_, Audio(4046));
  EXPECT_EQ(log.Of("create audio input, id:2-16-48000"), 1u);
  EXPECT_EQ(log.Of("CFBCGameProxy::InputMicrophoneData"), 2u);
  EXPECT_EQ(log.Of("audio input add audio"), 2u);
  // Two calls of 4046 bytes make 8092. With 4 bytes to a stereo frame, each call ends in half a
  // frame, and those bytes must be played too.
  ASSERT_TRUE(zeb_test::WaitUntil([&] { return system_->Played("cable-2").size() == 8092; }));
  EXPECT_EQ(system_->DefaultEndpoint(AudioFlow::kCapture), "cable-2-capture");

  proxy_.InputAudioDataToCard(stereo_, Audio(100));
  proxy_.InputAudioDataToCard(stereo_, Audio(100));
  // One line from the microphone plus two from the sound card. All three carry the same id because
  // it is built from the format alone.
  EXPECT_EQ(log.Of("create audio input, id:2-16-48000"), 3u) << "each sound-card call makes a new playback";
  EXPECT_EQ(log.Of("CFBCGameProxy::InputAudioDataToCard"), 2u);
  EXPECT_EQ(system_->DefaultEndpoint(AudioFlow::kRender), "cable-1");
  EXPECT_EQ(system_->OpenPlaybackCount("cable-1"), 1u) << "the replaced playback is closed";
}

// Same format on both lines: two separate playbacks, so renewing the sound
// card's never ends the microphone's.
TEST_F(ProxyAudioInputTest, MicrophoneAndSoundCardKeepSeparateEntries) {
  // The same kind and line name as the proxy's microphone, with false asking for an existing
  // playback to be reused. The same call further down must therefore return this very object.
  const std::shared_ptr<AudioInput> microphone =
      CFBCGameProxy::CreateAudioInput(stereo_, AudioInput::kKindCapture, "Line 2 (Virtual Audio Cable)", false);
  ASSERT_TRUE(microphone);
  proxy_.InputAudioDataToCard(stereo_, Audio(100));
  EXPECT_EQ(AudioInputMap::Instance().Size(), 2u);
  EXPECT_EQ(CFBCGameProxy::CreateAudioInput(stereo_, AudioInput::kKindCapture, "Line 2 (Virtual Audio Cable)", false),
            microphone);
  EXPECT_EQ(system_->OpenPlaybackCount("cable-2"), 1u);
}

TEST_F(ProxyAudioInputTest, FormatsMakeSeparatePlaybacksAndQuitDropsThemAll) {
  proxy_.InputMicrophoneData(stereo_, Audio(10));
  // Another format gets its own playback on the same line, so cable-2 has two open at once.
  proxy_.InputMicrophoneData({1, 16, 16000}, Audio(10));
  EXPECT_EQ(AudioInputMap::Instance().Size(), 2u);
  EXPECT_EQ(system_->OpenPlaybackCount("cable-2"), 2u);
  proxy_.QuitGame();
  EXPECT_EQ(AudioInputMap::Instance().Size(), 0u);
  EXPECT_EQ(system_->OpenPlaybackCount("cable-2"), 0u);
}

TEST_F(ProxyAudioInputTest, UnopenedPlaybackStaysInTheMapAndDropsData) {
  const zeb_test::RuntimeLogDelta log;
  // Set before the first call, so the playback is created but cannot open. Its entry is kept, and
  // the second call does not open it again although the devices are back.
  system_->SetUnavailable(true);
  proxy_.InputMicrophoneData(stereo_, Audio(10));
  EXPECT_EQ(log.Of("[CFBCGameProxy::Initialize] Initialize Audio Mic Input fail."), 1u);
  EXPECT_EQ(log.Of("audio input add audio"), 0u);
  system_->SetUnavailable(false);
  proxy_.InputMicrophoneData(stereo_, Audio(10));
  EXPECT_EQ(log.Of("create audio input, id:"), 1u) << "the unopened playback is found again";
  EXPECT_EQ(log.Of("audio input not ready"), 1u);
}

}  // namespace
}  // namespace Zephorama::GAMESERVER
