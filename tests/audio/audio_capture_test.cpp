#include <gtest/gtest.h>

#include <mutex>

#include "audio/AudioPump.h"
#include "audio/WASAPICapture.h"
#include "audio/pcm_signals.h"
#include "platform/media/pulse_audio_system.h"
#include "tests/doubles/simulated_audio_system.h"
#include "support/pulse_audio_server.h"
#include "support/runtime_log_capture.h"
#include "support/wait_until.h"

namespace Zephorama::GAMESERVER {
namespace {

using platform::AudioFlow;
using platform::AudioSampleType;
using platform::AudioStreamFormat;
using platform::SimulatedAudioSystem;

constexpr std::int32_t kRawType = 3;

// Stands in for the IO handler's audio output: keeps every chunk.
class RecordingConsumer {
 public:
  AudioOutputCallback Callback() {
    return [this](std::int32_t type, const std::uint8_t* data, std::int32_t size) {
      std::lock_guard<std::mutex> hold(lock_);
      types_.push_back(type);
      sizes_.push_back(size);
      bytes_.insert(bytes_.end(), data, data + size);
    };
  }
  std::size_t Chunks() {
    std::lock_guard<std::mutex> hold(lock_);
    return sizes_.size();
  }
  std::vector<std::int32_t> Sizes() {
    std::lock_guard<std::mutex> hold(lock_);
    return sizes_;
  }
  std::vector<std::int32_t> Types() {
    std::lock_guard<std::mutex> hold(lock_);
    return types_;
  }
  std::vector<std::uint8_t> Bytes() {
    std::lock_guard<std::mutex> hold(lock_);
    return bytes_;
  }

 private:
  std::mutex lock_;
  std::vector<std::int32_t> types_;
  std::vector<std::int32_t> sizes_;
  std::vector<std::uint8_t> bytes_;
};

AudioPumpSettings PumpSettings(const std::string& device, RecordingConsumer& consumer, std::int32_t buffer = 1920) {
  AudioPumpSettings settings;
  settings.type = kRawType;
  settings.device_name = device;
  settings.buffer_size = buffer;
  settings.sample_rate = 48000;
  settings.callback = consumer.Callback();
  return settings;
}

class SimulatedCapture : public ::testing::Test {
 protected:
  void SetUp() override {
    zeb_test::RuntimeLogPath();
    system_ = std::make_shared<SimulatedAudioSystem>();
  }
  std::shared_ptr<SimulatedAudioSystem> system_;
  RecordingConsumer consumer_;
};

// The friendly name is matched without regard to case, and the first of two
// endpoints of the same name is the one captured.
TEST_F(SimulatedCapture, ChoosesFirstEndpointWhoseNameMatchesIgnoringCase) {
  const AudioStreamFormat mix{AudioSampleType::kS16, 2, 48000};
  system_->AddEndpoint(AudioFlow::kRender, "speakers", "Speakers", mix);
  system_->AddEndpoint(AudioFlow::kRender, "first", "Line 1 (Virtual Audio Cable)", mix);
  system_->AddEndpoint(AudioFlow::kRender, "second", "Line 1 (Virtual Audio Cable)", mix);
  AudioPump pump(system_);
  pump.Initialize(PumpSettings("LINE 1 (virtual audio cable)", consumer_));
  pump.Start();
  ASSERT_TRUE(zeb_test::WaitUntil([&] { return pump.Capturing(); }));
  system_->Feed("second", zeb_test::Tone(mix, 1000, 480));
  system_->Feed("first", std::vector<std::uint8_t>(1920, 0x11));
  ASSERT_TRUE(zeb_test::WaitUntil([&] { return consumer_.Chunks() >= 1; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // a wrong second chunk would arrive now
  EXPECT_EQ(consumer_.Sizes(), std::vector<std::int32_t>{1920});
  EXPECT_EQ(consumer_.Types(), std::vector<std::int32_t>{kRawType});
  EXPECT_EQ(consumer_.Bytes(), std::vector<std::uint8_t>(1920, 0x11));
}

TEST_F(SimulatedCapture, NoMatchingEndpointLogsEveryEndpointAndFails) {
  system_->AddEndpoint(AudioFlow::kRender, "a", "Speakers");
  system_->AddEndpoint(AudioFlow::kRender, "b", "Headphones");
  const zeb_test::RuntimeLogDelta log;
  WASAPICapture capture(system_);
  RecorderSettings settings;
  settings.device_name = "Line 1 (Virtual Audio Cable)";
  ASSERT_TRUE(capture.Start(settings));
  EXPECT_FALSE(capture.Start(settings)) << "a second start while the thread exists";
  capture.AudioRecorder::Stop();
  EXPECT_EQ(log.Of("Found audio endpoint Speakers"), 1u);
  EXPECT_EQ(log.Of("Found audio endpoint Headphones"), 1u);
  EXPECT_EQ(log.Of("[WASAPICapture] Can`t find a appropriate audio endpoint *** !!! *** "), 1u);
  EXPECT_EQ(log.Of("init WASAPICapture failed!!!"), 1u);
  EXPECT_FALSE(capture.Started());
}

TEST_F(SimulatedCapture, StopBeforeStartTouchesNothing) {
  WASAPICapture capture(system_);
  EXPECT_EQ(capture.StopAudioClient(), 0);
  EXPECT_EQ(capture.StartAudioClient(), -1) << "not initialised";
}

// Packets flagged silent carry whatever bytes; they must reach the consumer
// as silence, not as those bytes.
TEST_F(SimulatedCapture, SilentPacketsArriveAsSilence) {
  const AudioStreamFormat mix{AudioSampleType::kFloat32, 2, 48000};
  system_->AddEndpoint(AudioFlow::kRender, "line", "Line", mix);
  AudioPump pump(system_);
  pump.Initialize(PumpSettings("Line", consumer_));
  pump.Start();
  ASSERT_TRUE(zeb_test::WaitUntil([&] { return pump.Capturing(); }));
  system_->Feed("line", std::vector<std::uint8_t>(480 * 8, 0x7f), /*silent=*/true);
  ASSERT_TRUE(zeb_test::WaitUntil([&] { return consumer_.Chunks() == 1; }));
  const auto bytes = consumer_.Bytes();
  EXPECT_EQ(bytes.size(), 1920u);
  EXPECT_TRUE(std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0; }));
}

// Large packets are cut into chunks of the configured size, never more than
// the consumer's 8192-byte buffer; an unusable size falls back to 1920.
TEST_F(SimulatedCapture, HandsOverWholeChunksOfTheBufferSize) {
  const AudioStreamFormat mix{AudioSampleType::kS16, 2, 48000};
  system_->AddEndpoint(AudioFlow::kRender, "line", "Line", mix);
  for (const std::int32_t buffer : {1920, 0, 100000}) {
    RecordingConsumer consumer;
    AudioPump pump(system_);
    pump.Initialize(PumpSettings("Line", consumer, buffer));
    pump.Start();
    ASSERT_TRUE(zeb_test::WaitUntil([&] { return pump.Capturing(); }));
    system_->Feed("line", zeb_test::Tone(mix, 1000, 48000));  // one second in one packet
    system_->Feed("line", zeb_test::Tone(mix, 1000, 100));
    ASSERT_TRUE(zeb_test::WaitUntil([&] { return consumer.Chunks() >= 100; }));
    const auto sizes = consumer.Sizes();
    EXPECT_TRUE(std::all_of(sizes.begin(), sizes.end(), [](std::int32_t s) { return s == 1920; })) << buffer;
    EXPECT_EQ(sizes.size(), 100u) << "the last 400 bytes wait for the next packet";
  }
}

// The real path: a tone played into a PulseAudio null sink (float, 44.1 kHz,
// as a sound card's mix often is) is captured from the sink's monitor and
// reaches the consumer as 1920-byte chunks of 48 kHz stereo at the tone's
// frequency.
TEST(PulseAudioCapture, ToneInANullSinkArrivesAsChunksOfItsFrequency) {
  zeb_test::RuntimeLogPath();
  zeb_test::PulseAudioServer server;
  if (zeb_test::PulseAudioServer::ProgramPath().empty()) GTEST_SKIP() << "pulseaudio is not installed";
  const std::string address = server.Start({zeb_test::PulseAudioServer::NullSink(
      "game_out", "Game Speakers", "format=float32le rate=44100 channels=2")});
  ASSERT_FALSE(address.empty()) << "the private PulseAudio server did not start";
  auto system = platform::PulseAudioSystem::Connect(address);
  ASSERT_TRUE(system);

  RecordingConsumer consumer;
  AudioPump pump(system);
  pump.Initialize(PumpSettings("game speakers", consumer));
  pump.Start();
  ASSERT_TRUE(zeb_test::WaitUntil([&] { return pump.Capturing(); }));

  const AudioStreamFormat tone_format{AudioSampleType::kS16, 2, 48000};
  auto player = system->OpenPlayback("game_out", tone_format);
  ASSERT_TRUE(player);
  std::size_t played = 0;
  const std::size_t packet = 480;
  for (int i = 0; i < 200 && consumer.Bytes().size() < 48000 * 4; ++i) {
    // Played ahead of real time by at most the stream's buffer (bounded wait).
    const auto tone = zeb_test::Tone(tone_format, 1000, packet * 5, 0.5, ~0u, played);
    player->Write(tone.data(), tone.size(), std::chrono::milliseconds(200));
    played += packet * 5;
  }
  const auto sizes = consumer.Sizes();
  ASSERT_GE(sizes.size(), 50u);
  EXPECT_TRUE(std::all_of(sizes.begin(), sizes.end(), [](std::int32_t s) { return s == 1920; }));
  // The last half second carries the tone at full pace.
  const auto bytes = consumer.Bytes();
  const std::vector<std::uint8_t> tail(bytes.end() - 24000 * 4, bytes.end());
  const auto left = zeb_test::Channel(tail, 0);
  EXPECT_NEAR(zeb_test::Peak(left), 0.5, 0.05);
  EXPECT_NEAR(zeb_test::ZeroCrossingHz(left, 48000), 1000, 10);
  EXPECT_NEAR(zeb_test::ZeroCrossingHz(zeb_test::Channel(tail, 1), 48000), 1000, 10);
}

}  // namespace
}  // namespace Zephorama::GAMESERVER
