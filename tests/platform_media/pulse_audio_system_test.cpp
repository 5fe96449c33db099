// The PulseAudio endpoint layer against a private server of the test's own.
#include "platform/media/pulse_audio_system.h"

#include <gtest/gtest.h>

#include "support/pulse_audio_server.h"

namespace Zephorama::platform {
namespace {

using Server = zeb_test::PulseAudioServer;

// Gives each test a fresh server with two null sinks and one capture source fed from line1, and a
// system connected to it. The speakers sink has an explicit six-channel float format at 44100 Hz
// so that the loopback test can recognise it. The server member comes first and is destroyed last,
// after the system that is connected to it.
class PulseAudioSystemTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (Server::ProgramPath().empty()) GTEST_SKIP() << "pulseaudio is not installed";
    address_ = server_.Start({Server::NullSink("speakers", "Speakers", "format=float32le rate=44100 channels=6 "
                                                                      "channel_map=front-left,front-right,front-center,"
                                                                      "lfe,rear-left,rear-right"),
                              Server::NullSink("line1", "Line 1 (Virtual Audio Cable)"),
                              Server::CaptureOf("line1", "line1_in", "Line 1 (Virtual Audio Cable)")});
    ASSERT_FALSE(address_.empty());
    system_ = PulseAudioSystem::Connect(address_);
    ASSERT_TRUE(system_);
  }
  Server server_;
  std::string address_;
  std::shared_ptr<PulseAudioSystem> system_;
};

// Outside the fixture, so it runs even where pulseaudio is not installed.
TEST(PulseAudioSystemConnect, NoServerNoSystem) {
  EXPECT_FALSE(PulseAudioSystem::Connect("unix:/nonexistent/zeb/native", std::chrono::milliseconds(500)));
}

// Sinks are render endpoints named by their descriptions; capture endpoints
// are the sources that are not a sink's monitor.
TEST_F(PulseAudioSystemTest, ListsSinksAndNonMonitorSources) {
  const auto render = system_->ListEndpoints(AudioFlow::kRender);
  ASSERT_TRUE(render);
  ASSERT_EQ(render->size(), 2u);
  EXPECT_EQ((*render)[0].id, "speakers");
  EXPECT_EQ((*render)[0].friendly_name, "Speakers");
  EXPECT_EQ((*render)[1].friendly_name, "Line 1 (Virtual Audio Cable)");
  const auto capture = system_->ListEndpoints(AudioFlow::kCapture);
  ASSERT_TRUE(capture);
  // PulseAudio gives each sink a monitor source, so the server has at least three sources here:
  // two monitors and line1_in. Only the last may be listed.
  ASSERT_EQ(capture->size(), 1u);
  EXPECT_EQ((*capture)[0].id, "line1_in");
}

TEST_F(PulseAudioSystemTest, DefaultsAreSetThroughTheServer) {
  EXPECT_EQ(system_->SetDefaultEndpoint(AudioFlow::kRender, "line1"), AudioCallResult::kOk);
  EXPECT_EQ(system_->SetDefaultEndpoint(AudioFlow::kCapture, "line1_in"), AudioCallResult::kOk);
  EXPECT_EQ(system_->DefaultEndpoint(AudioFlow::kRender), "line1");
  EXPECT_EQ(system_->DefaultEndpoint(AudioFlow::kCapture), "line1_in");
  // Setting the default back to another sink shows that the call really changes it; the first
  // check alone would also pass if line1 had been the default from the start.
  EXPECT_EQ(system_->SetDefaultEndpoint(AudioFlow::kRender, "speakers"), AudioCallResult::kOk);
  EXPECT_EQ(system_->DefaultEndpoint(AudioFlow::kRender), "speakers");
}

TEST_F(PulseAudioSystemTest, LoopbackCaptureUsesTheSinksMixFormat) {
  const auto capture = system_->OpenLoopbackCapture("speakers");
  ASSERT_TRUE(capture);
  // These are the values SetUp gave the speakers sink: the caller passes only the sink's name and
  // learns the format from the capture.
  EXPECT_EQ(capture->Format(), (AudioStreamFormat{AudioSampleType::kFloat32, 6, 44100}));
  EXPECT_FALSE(system_->OpenLoopbackCapture("no-such-sink"));
}

// A suspended sink takes nothing: a writer gets kStalled within its time
// limit instead of hanging.
TEST_F(PulseAudioSystemTest, WriteIntoASuspendedSinkStallsWithinItsLimit) {
  // Suspended before the playback opens, so the stream never has a running sink to drain it.
  ASSERT_EQ(server_.Control({"suspend-sink", "line1", "1"}), 0);
  const auto playback = system_->OpenPlayback("line1", {AudioSampleType::kS16, 2, 48000});
  ASSERT_TRUE(playback);
  // One second of sound: 48000 frames of 2 channels with 2 bytes each make 192000 bytes. That is
  // more than the 300 ms the write is allowed.
  const std::vector<std::uint8_t> second(192000, 0);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(playback->Write(second.data(), second.size(), std::chrono::milliseconds(300)),
            AudioWriteResult::kStalled);
  // A hang would never end; the bound is far above the write limit.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15));
}

}  // namespace
}  // namespace Zephorama::platform
