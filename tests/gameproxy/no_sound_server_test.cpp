// A host without a sound server: the agent says so once, captures no game
// sound, and drops the players' audio without keeping any of it.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>

#include "GameProxy/CFBCGameProxy.h"
#include "ZEB_SDK.pb.h"
#include "audio/AudioEndpointSystemChoice.h"
#include "audio/AudioInputMap.h"
#include "audio/AudioPump.h"
#include "support/resident_memory.h"
#include "support/runtime_log_capture.h"
#include "support/temp_folder.h"
#include "support/wait_until.h"

namespace Zephorama::GAMESERVER {
namespace {

TEST(NoSoundServer, OneLineNoGameSoundAndThePlayersAudioDroppedWithNothingKept) {
  ASSERT_FALSE(zeb_test::RuntimeLogPath().empty());
  // The process's sound server: a socket where none listens.
  const zeb_test::TempFolder folder("zeb-no-pulse");
  setenv("PULSE_SERVER", ("unix:" + folder / "native").c_str(), 1);
  SetCurrentAudioEndpointSystem(nullptr);
  AudioInputMap::Instance().Clear();
  const zeb_test::RuntimeLogDelta log;
  EXPECT_EQ(CurrentAudioEndpointSystem(), nullptr);
  EXPECT_EQ(CurrentAudioEndpointSystem(), nullptr);  // decided once

  // The game's sound: the pump over the process's devices captures nothing.
  std::atomic<int> chunks{0};
  AudioPump pump;
  AudioPumpSettings settings;
  settings.type = 3;
  settings.device_name = "Speakers";
  settings.buffer_size = 1920;
  settings.sample_rate = 48000;
  settings.callback = [&](std::int32_t, const std::uint8_t*, std::int32_t) { ++chunks; };
  pump.Initialize(settings);
  pump.Start();
  ASSERT_TRUE(zeb_test::WaitUntil([&] { return log.Of("init WASAPICapture failed!!!") == 1; }));

  // The players' microphone and sound-card audio: 64 MB of it, none kept.
  CFBCGameProxy proxy{CFBCGameProxy::Options{}};
  const AudioSourceFormat stereo{2, 16, 48000};
  NUX::PROTOCOLS::GameAudioData audio;
  audio.add_audio_data(std::string(8192, 'm'));
  for (int i = 0; i < 100; ++i) proxy.InputMicrophoneData(stereo, audio);
  const std::size_t before = zeb_test::ResidentBytes();
  for (int i = 0; i < 4000; ++i) {
    proxy.InputMicrophoneData(stereo, audio);
    proxy.InputAudioDataToCard(stereo, audio);
  }
  const std::size_t after = zeb_test::ResidentBytes();
  EXPECT_LT(after, before + 16u * 1024u * 1024u) << before << " -> " << after;
  EXPECT_EQ(AudioInputMap::Instance().Size(), 0u);
  EXPECT_EQ(chunks.load(), 0);

  const std::string text = zeb_test::RuntimeLogNow();
  EXPECT_EQ(log.Of("audio devices: no sound server answers (the default PulseAudio server: "), 1u) << text;
  // The drop is logged at most once a second, with the count.
  EXPECT_LE(log.Of("no sound server, players' audio dropped"), 10u);
  EXPECT_GE(log.Of("no sound server, players' audio dropped"), 1u);
}

}  // namespace
}  // namespace Zephorama::GAMESERVER
