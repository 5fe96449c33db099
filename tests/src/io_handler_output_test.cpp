// The IO handler's output gate and its game audio channel.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "src/CGSIOHandler.h"
#include "support/runtime_log_capture.h"
#include "tests/src/bridge_fakes.h"

namespace {

using namespace bridge_test;
using namespace std::chrono_literals;

NUX::PROTOCOLS::EncodedVideoStream Frame(std::uint32_t index) {
  NUX::PROTOCOLS::EncodedVideoStream frame;
  frame.set_stream_index(index);
  frame.set_frame_data("frame");
  return frame;
}

class IOHandlerOutput : public ::testing::Test {
 protected:
  // The pump factory hands out the fixture's own pump_, so a test can deliver chunks and read the
  // config through it once the handler has taken it. The factory captures this, so a handler must
  // not ask for its pump after the fixture is gone.
  std::shared_ptr<zg::CGSIOHandler> MakeHandler(std::chrono::milliseconds pause_limit = 2s) {
    zg::CGSIOHandlerOptions options;
    options.make_audio_pump = [this] { return pump_; };
    options.pause_wait_limit = pause_limit;
    return std::make_shared<zg::CGSIOHandler>(owner_, options);
  }

  // Declared first because the owner, the proxy and the pump are built on it; members are
  // initialised in this order and destroyed in reverse.
  Journal journal_;
  RecordingOwner owner_{journal_};
  std::shared_ptr<RecordingProxy> proxy_ = std::make_shared<RecordingProxy>(journal_);
  std::shared_ptr<RecordingPump> pump_ = std::make_shared<RecordingPump>(journal_);
};

// Output starts switched off; every gated entry passes only while it is on.
TEST_F(IOHandlerOutput, GatePassesOnlyWhileResumed) {
  auto handler = MakeHandler();
  // Each round builds its messages anew, because the entries take them by non-const reference and
  // may change them.
  const auto send_all = [&] {
    auto frame = Frame(1);
    Q9::PROTOCOLS::DeviceOpOutputByType output;
    Q9::PROTOCOLS::DeviceStatusInfo status;
    std::string packet = "pkt";
    handler->OnEncodedVideo(frame);
    handler->OnDeviceOutput(output);
    handler->OnDeviceStatus(status);
    handler->OnClientPacket(packet);
  };
  send_all();
  EXPECT_TRUE(journal_.Entries().empty());
  handler->SetOutputPaused(false);
  send_all();
  EXPECT_EQ(journal_.Entries(), (std::vector<std::string>{"owner.EncVideo 1", "owner.DeviceOutput",
                                                          "owner.DeviceStatus", "owner.ClientPacket pkt"}));
  journal_.Clear();
  handler->SetOutputPaused(true);
  send_all();
  EXPECT_TRUE(journal_.Entries().empty());
}

// A pause returns only once the frame already past the switch is through.
TEST_F(IOHandlerOutput, PauseWaitsForTheFrameInFlight) {
  auto handler = MakeHandler();
  handler->ResumeOutput();
  // Hold must come before the thread starts, and the wait for entry before the pause: only then is
  // the frame surely past the switch. If the pause came first, the frame would be dropped and
  // there would be nothing to wait for.
  owner_.Hold();
  std::thread encoder([&] {
    auto frame = Frame(2);
    handler->OnEncodedVideo(frame);
  });
  ASSERT_TRUE(owner_.WaitEntered());
  auto paused = std::async(std::launch::async, [&] { handler->PauseOutput(); });
  // 100 ms is far below the default limit of 2 s, so a timeout here means the pause is still
  // waiting for the held call.
  EXPECT_EQ(paused.wait_for(100ms), std::future_status::timeout);
  owner_.Release();
  EXPECT_EQ(paused.wait_for(10s), std::future_status::ready);
  encoder.join();
}

// A call stuck in flight does not hold the pause for ever.
TEST_F(IOHandlerOutput, PauseWaitIsBoundedWithAWarning) {
  zeb_test::RuntimeLogDelta log;
  auto handler = MakeHandler(50ms);
  handler->ResumeOutput();
  owner_.Hold();
  std::thread encoder([&] {
    auto frame = Frame(3);
    handler->OnEncodedVideo(frame);
  });
  ASSERT_TRUE(owner_.WaitEntered());
  // The encoder is still held, so this returns only when the 50 ms limit runs out. Output is off
  // all the same, and the 1 in the warning is the held call. The release before the join is what
  // lets the thread end.
  handler->PauseOutput();
  EXPECT_FALSE(handler->IsOutputEnabled());
  EXPECT_EQ(log.Of("[CGSIOHandler::PauseOutput] 1 output call(s) still in flight after 50 ms"), 1u);
  owner_.Release();
  encoder.join();
}

TEST_F(IOHandlerOutput, InitializeMakesAndStartsTheRawChannel) {
  auto handler = MakeHandler();
  // The proxy is set before Initialize so that the device name can reach it between the pump's
  // Initialize and Start.
  handler->SetGameProxy(proxy_);
  zg::IOHandlerAudioDevice device;
  device.audio_device_name = "Line 1 (Virtual Audio Cable)";
  ASSERT_TRUE(handler->Initialize(device, {}));
  EXPECT_TRUE(handler->IsInitialized());
  EXPECT_EQ(journal_.Entries(), (std::vector<std::string>{"pump.Initialize",
                                                          "proxy.SetAudioDevice Line 1 (Virtual Audio Cable)",
                                                          "pump.Start"}));
  // The map of pump settings passed to Initialize is empty, so codec, frame size and sample rate
  // are the handler's own choice; only the device name comes from the caller.
  EXPECT_EQ(pump_->config.codec_type, 3);
  EXPECT_EQ(pump_->config.device_name, device.audio_device_name);
  EXPECT_EQ(pump_->config.frame_size, 1920u);
  EXPECT_EQ(pump_->config.sample_rate, 48000u);
}

TEST_F(IOHandlerOutput, ChunksBecomeOneAudioElementEach) {
  zeb_test::RuntimeLogDelta log;
  auto handler = MakeHandler();
  ASSERT_TRUE(handler->Initialize(zg::IOHandlerAudioDevice{}, {}));
  journal_.Clear();
  const std::string pcm(1920, '\x5a');
  pump_->Deliver(3, pcm);  // output still off: encoded and dropped
  handler->ResumeOutput();
  pump_->Deliver(3, pcm);
  // The upper bound is inclusive: a chunk of exactly kEncodeBufferSize still passes, and
  // RefusedChunks tries one byte more.
  const std::string largest(zg::CGSIOHandler::kEncodeBufferSize, '\x01');
  pump_->Deliver(3, largest);
  EXPECT_EQ(journal_.Entries(), (std::vector<std::string>{"owner.Audio 3 x1", "owner.Audio 3 x1"}));
  std::lock_guard<std::mutex> guard(owner_.lock);
  ASSERT_EQ(owner_.audio_chunks.size(), 2u);
  EXPECT_EQ(owner_.audio_chunks[0], pcm);
  EXPECT_EQ(owner_.audio_chunks[1], largest);
  EXPECT_EQ(log.Of("Audio encode failed"), 0u);
}

// Empty chunks, chunks of another codec and chunks larger than the encode
// buffer are refused with a log line and never reach the players.
TEST_F(IOHandlerOutput, RefusedChunks) {
  auto handler = MakeHandler();
  ASSERT_TRUE(handler->Initialize(zg::IOHandlerAudioDevice{}, {}));
  // Output runs, so a chunk that is missing at the owner was refused and not merely stopped by the
  // gate.
  handler->ResumeOutput();
  struct Case {
    const char* name;
    std::int32_t codec;
    std::size_t size;
    const char* log;
  };
  // The message of the last two rows is a prefix of the first row's, so the empty chunk has to be
  // matched by its longer text.
  const Case cases[] = {
      {"empty", 3, 0, "[CGSIOHandler::OnGameAudioOutput]Audio encode failed.outSize should not be zero."},
      {"other codec", 2, 1920, "[CGSIOHandler::OnGameAudioOutput]Audio encode failed."},
      {"larger than the buffer", 3, zg::CGSIOHandler::kEncodeBufferSize + 1,
       "[CGSIOHandler::OnGameAudioOutput]Audio encode failed."},
  };
  for (const Case& c : cases) {
    zeb_test::RuntimeLogDelta log;
    pump_->Deliver(c.codec, std::string(c.size, '\x02'));
    EXPECT_EQ(log.Of(c.log), 1u) << c.name;
  }
  EXPECT_EQ(journal_.Count("owner.Audio 3 x1"), 0);
}

}  // namespace
