#include "audio/AudioInput.h"

#include <gtest/gtest.h>

#include "ZEB_SDK.pb.h"
#include "audio/AudioInputMap.h"
#include "audio/CAudioLocator.h"
#include "audio/pcm_signals.h"
#include "platform/media/pulse_audio_system.h"
#include "tests/doubles/simulated_audio_system.h"
#include "support/pulse_audio_server.h"
#include "support/runtime_log_capture.h"
#include "support/wait_until.h"

namespace Zephorama::GAMESERVER {
namespace {

using platform::AudioFlow;
using platform::SimulatedAudioSystem;

constexpr const char* kLine2 = "Line 2 (Virtual Audio Cable)";
constexpr AudioInputFormat kStereo16{2, 16, 48000};

NUX::PROTOCOLS::GameAudioData Packets(std::initializer_list<std::string> packets) {
  NUX::PROTOCOLS::GameAudioData audio;
  for (const std::string& packet : packets) audio.add_audio_data(packet);
  return audio;
}

class AudioInputTest : public ::testing::Test {
 protected:
  void SetUp() override {
    zeb_test::RuntimeLogPath();
    system_ = SimulatedAudioSystem::WithCableLines();
  }
  std::shared_ptr<AudioInput> Open(std::int32_t kind = AudioInput::kKindCapture) {
    auto input = std::make_shared<AudioInput>(system_);
    if (!input->OpenAndStart(kLine2, kind, 2, 8092)) return nullptr;
    input->OpenDevice(kStereo16);
    return input;
  }
  std::shared_ptr<SimulatedAudioSystem> system_;
};

TEST_F(AudioInputTest, OpeningMakesTheLinesMatchingEndpointTheDefault) {
  ASSERT_TRUE(Open(AudioInput::kKindCapture));
  EXPECT_EQ(system_->DefaultEndpoint(AudioFlow::kCapture), "cable-2-capture");
  EXPECT_EQ(system_->DefaultEndpoint(AudioFlow::kRender), "");
  ASSERT_TRUE(Open(AudioInput::kKindRender));
  EXPECT_EQ(system_->DefaultEndpoint(AudioFlow::kRender), "cable-2");
}

TEST_F(AudioInputTest, DeviceNameMustMatchExactly) {
  const zeb_test::RuntimeLogDelta log;
  AudioInput input(system_);
  EXPECT_FALSE(input.OpenAndStart("line 2 (virtual audio cable)", AudioInput::kKindCapture, 2, 8092));
  EXPECT_EQ(log.Of("can not find audio card:line 2 (virtual audio cable)"), 1u);
  EXPECT_FALSE(input.IsReady());
}

// Two 4046-byte packets fill one 8092-byte block, which goes to the device
// when the second arrives; empty entries are never queued.
TEST_F(AudioInputTest, FullBlocksGoToTheDevice) {
  auto input = Open();
  ASSERT_TRUE(input && input->IsReady());
  AudioInput::PushAudioData(input, Packets({std::string(4046, 'a'), ""}));
  ASSERT_TRUE(zeb_test::WaitUntil([&] { return input->QueuedPackets() == 0; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(system_->Played("cable-2").empty());
  AudioInput::PushAudioData(input, Packets({std::string(4046, 'b')}));
  ASSERT_TRUE(zeb_test::WaitUntil([&] { return system_->Played("cable-2").size() == 8092; }));
  const auto played = system_->Played("cable-2");
  EXPECT_EQ(played.front(), 'a');
  EXPECT_EQ(played.back(), 'b');
}

// With more than five packets waiting, the queue is emptied before the new
// ones join: the seventh push leaves only its own packet.
TEST_F(AudioInputTest, QueueOfMoreThanFivePacketsIsFlushed) {
  system_->SetStalled("cable-2", true);
  auto input = Open();
  ASSERT_TRUE(input);
  // The first packet fills a block and holds the thread in the stalled write.
  AudioInput::PushAudioData(input, Packets({std::string(8092, 'x')}));
  ASSERT_TRUE(zeb_test::WaitUntil([&] { return input->QueuedPackets() == 0; }));
  for (int i = 0; i < 6; ++i) AudioInput::PushAudioData(input, Packets({std::string(4, 'p')}));
  EXPECT_EQ(input->QueuedPackets(), 6u);
  AudioInput::PushAudioData(input, Packets({std::string(4, 'q')}));
  EXPECT_EQ(input->QueuedPackets(), 1u);
}

// A stalled device costs the blocks it does not take, within a bounded
// wait; neither the playback nor the destructor hangs on it.
TEST_F(AudioInputTest, StalledDeviceDoesNotHangPlaybackOrDestructor) {
  system_->SetStalled("cable-2", true);
  auto input = Open();
  ASSERT_TRUE(input);
  for (int i = 0; i < 4; ++i) AudioInput::PushAudioData(input, Packets({std::string(8092, 's')}));
  ASSERT_TRUE(zeb_test::WaitUntil([&] { return input->QueuedPackets() == 0; }));
  AudioInput::PushAudioData(input, Packets({std::string(8092, 's')}));
  const auto start = std::chrono::steady_clock::now();
  input.reset();
  // A hang would never end; the bound is far above the write limit.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15));
  system_->SetStalled("cable-2", false);
  EXPECT_TRUE(system_->Played("cable-2").empty());
}

TEST_F(AudioInputTest, UnopenableFormatLeavesTheInputNotReady) {
  auto input = std::make_shared<AudioInput>(system_);
  ASSERT_TRUE(input->OpenAndStart(kLine2, AudioInput::kKindCapture, 2, 8092));
  input->OpenDevice({2, 12, 48000});
  EXPECT_FALSE(input->IsReady());
}

TEST(AudioInputMapTest, FormatKeys) {
  EXPECT_EQ(AudioInputMap::FormatKey({2, 16, 48000}), "2-16-48000");
  EXPECT_EQ(AudioInputMap::FormatKey({1, 16, 16000}), "1-16-16000");
}

TEST(CAudioLocatorTest, FindsTheCableLineByItsNumberBetweenBlanks) {
  zeb_test::RuntimeLogPath();
  auto system = std::make_shared<SimulatedAudioSystem>();
  system->AddEndpoint(AudioFlow::kCapture, "mic", "Microphone 1 (USB)");
  system->AddEndpoint(AudioFlow::kCapture, "l11", "Line 11 (Virtual Audio Cable)");
  system->AddEndpoint(AudioFlow::kCapture, "l1", "Line 1 (Virtual Audio Cable)");
  CAudioLocator locator(system);
  EXPECT_EQ(locator.GetAudioDevice(1), "Line 1 (Virtual Audio Cable)");
  EXPECT_EQ(locator.GetAudioDevice(11), "Line 11 (Virtual Audio Cable)");
  EXPECT_EQ(locator.GetAudioDevice(3), std::nullopt);
}

TEST(CAudioLocatorTest, UnavailableSystemLogsAndFindsNothing) {
  zeb_test::RuntimeLogPath();
  auto system = SimulatedAudioSystem::WithCableLines();
  system->SetUnavailable(true);
  const zeb_test::RuntimeLogDelta log;
  CAudioLocator locator(system);
  EXPECT_EQ(locator.GetAudioDevice(1), std::nullopt);
  EXPECT_EQ(log.Of("[CAudioLocator::GetAudioDevice] Can not locate winmm.dll"), 1u);
}

TEST(CAudioLocatorTest, MakesTheRenderEndpointOfThatExactNameTheDefault) {
  auto system = SimulatedAudioSystem::WithCableLines();
  CAudioLocator locator(system);
  EXPECT_FALSE(locator.SetDefaultCaptureDeviceByName("line 1 (virtual audio cable)"));
  EXPECT_TRUE(locator.SetDefaultCaptureDeviceByName("Line 1 (Virtual Audio Cable)"));
  EXPECT_EQ(system->DefaultEndpoint(AudioFlow::kRender), "cable-1");
}

// On a real server: the microphone line's capture endpoint becomes the
// default source, and what the input plays comes out of that line.
TEST(PulseAudioInput, PlaysIntoTheLineAndSetsItsCaptureEndpointAsDefault) {
  zeb_test::RuntimeLogPath();
  if (zeb_test::PulseAudioServer::ProgramPath().empty()) GTEST_SKIP() << "pulseaudio is not installed";
  using Server = zeb_test::PulseAudioServer;
  Server server;
  const std::string address = server.Start({Server::NullSink("line1", "Line 1 (Virtual Audio Cable)"),
                                            Server::NullSink("line2", kLine2),
                                            Server::CaptureOf("line2", "line2_in", kLine2)});
  ASSERT_FALSE(address.empty());
  auto system = platform::PulseAudioSystem::Connect(address);
  ASSERT_TRUE(system);
  auto monitor = system->OpenLoopbackCapture("line2");
  ASSERT_TRUE(monitor);

  auto input = std::make_shared<AudioInput>(system);
  ASSERT_TRUE(input->OpenAndStart(kLine2, AudioInput::kKindCapture, 2, 8092));
  ASSERT_TRUE(input->OpenDevice(kStereo16));
  ASSERT_TRUE(input->IsReady());
  EXPECT_EQ(system->DefaultEndpoint(AudioFlow::kCapture), "line2_in");

  const platform::AudioStreamFormat format{platform::AudioSampleType::kS16, 2, 48000};
  std::size_t heard = 0;
  int silent_packets = 0;
  double peak = 0;
  // A null sink that was idle takes up to two seconds to start pulling.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(8);
  for (unsigned i = 0; std::chrono::steady_clock::now() < deadline && peak < 0.4; ++i) {
    const auto tone = zeb_test::Tone(format, 500, 960, 0.5, ~0u, i * 960u);
    AudioInput::PushAudioData(input, Packets({std::string(tone.begin(), tone.end())}));
    platform::AudioPacketView packet;
    // The monitor of a running sink yields a packet every few milliseconds
    // for as long as it runs (silence included), so a read never runs dry:
    // read for a while after each tone, then play the next one.
    const auto next_tone = std::chrono::steady_clock::now() + std::chrono::milliseconds(100);
    while (std::chrono::steady_clock::now() < next_tone && peak < 0.4 &&
           monitor->Read(std::chrono::milliseconds(15), packet) == platform::AudioReadResult::kPacket) {
      if (packet.silent) { ++silent_packets; continue; }
      heard += packet.frames;
      for (std::size_t s = 0; s < packet.frames * 2; ++s) {
        std::int16_t value = 0;
        std::memcpy(&value, packet.data + s * 2, 2);
        peak = std::max(peak, std::abs(value / 32768.0));
      }
    }
  }
  EXPECT_GT(heard, 0u) << silent_packets;
  EXPECT_NEAR(peak, 0.5, 0.05);
}

}  // namespace
}  // namespace Zephorama::GAMESERVER
