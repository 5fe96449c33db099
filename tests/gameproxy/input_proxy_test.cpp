// The proxy's input side: set-up with the injection library, the virtual
// pads and the key filter, pad reports and rumble back to the players, touch
// messages, and the keyboard thread's start and stop.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "GSINNER.pb.h"
#include "GameProxy/CFBCGameProxy.h"
#include "GameProxy/CGameKeyboard.h"
#include "GameProxy/CGameProxy.h"
#include "input_test_support.h"
#include "tests/doubles/recording_pad_bus.h"
#include "tests/doubles/recording_touch_sink.h"
#include "platform/uinput_device.h"
#include "protocol_common.pb.h"
#include "sdk_zeb_usb_map.pb.h"
#include "support/resident_memory.h"
#include "support/runtime_log_capture.h"
#include "support/wait_until.h"

namespace {

namespace zg = Zephorama::GAMESERVER;
namespace zp = Zephorama::platform;

// Builds a real proxy behind the real facade and replaces only its edges: the injection library,
// the pad bus and the touch sink. Tests change options_ before calling Initialize, since the
// implementation is given the options when it is built.
class InputProxyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    options_.input_library = ZEB_DD32_RECORDING_PATH;
    // The file does not exist, and the set-up succeeds all the same, so these tests do not depend
    // on a filter file.
    options_.key_filter_path = "/nonexistent/keycode_filter.xml";
    // The plain pointer is taken before ownership passes to the proxy. It is valid only while that
    // proxy keeps its bus, and each new set-up points it at the new one.
    options_.pad_bus_factory = [this] {
      auto bus = std::make_unique<zp::RecordingPadBus>();
      bus_ = bus.get();
      return bus;
    };
    options_.touch_sink_factory = [this](std::int32_t, std::int32_t, std::int32_t) {
      auto sink = std::make_unique<zp::RecordingTouchSink>();
      touch_ = sink.get();
      return sink;
    };
  }

  // Builds a fresh facade each time, so a test may call it repeatedly with other options or
  // another pad count. The facade creates the implementation through the factory, which also keeps
  // a pointer for the test.
  bool Initialize(std::int32_t gamepad_count = 1) {
    facade_ = std::make_shared<zg::CGameProxy>([this](std::int32_t) {
      implementation_ = std::make_shared<zg::CFBCGameProxy>(options_);
      return implementation_;
    });
    zg::GameProxyCfg cfg;
    cfg.start_info.gamepad_count = gamepad_count;
    zg::GameProxyCallbacks callbacks;
    callbacks.device_op_output = [this](Q9::PROTOCOLS::DeviceOpOutputByType& output) {
      // Callbacks append under the lock and Outputs copies under it, so a test can look at the
      // list while messages may still arrive.
      std::lock_guard<std::mutex> guard(lock_);
      outputs_.push_back(output);
    };
    return facade_->Initialize(cfg, callbacks, zg::kCaptureModeFrameBuffer);
  }

  std::vector<Q9::PROTOCOLS::DeviceOpOutputByType> Outputs() {
    std::lock_guard<std::mutex> guard(lock_);
    return outputs_;
  }

  zg::CFBCGameProxy::Options options_;
  zp::RecordingPadBus* bus_ = nullptr;
  zp::RecordingTouchSink* touch_ = nullptr;
  std::shared_ptr<zg::CGameProxy> facade_;
  std::shared_ptr<zg::CFBCGameProxy> implementation_;
  std::mutex lock_;
  std::vector<Q9::PROTOCOLS::DeviceOpOutputByType> outputs_;
};

TEST_F(InputProxyTest, BrokenInjectionLibraryFailsTheSetUpAndAMissingOneDoesNot) {
  options_.input_library = ZEB_DD32_MISSING_ENTRY_PATH;
  const zeb_test::RuntimeLogDelta log;
  EXPECT_FALSE(Initialize());
  EXPECT_EQ(log.Of("FBCGameProxy dd32.dll FAILED"), 1u);
  // A library that is not there only costs a log line, whereas one that is there but lacks an
  // entry point makes the set-up fail.
  options_.input_library = "/nonexistent/DD32.so";
  EXPECT_TRUE(Initialize());
  EXPECT_EQ(log.Of("DD32 path is:/nonexistent/DD32.so"), 1u);
}

TEST_F(InputProxyTest, GamepadCountPlugsOneToFourPads) {
  // Each pair is the requested count and the pads expected: 0 is raised to 1, 2 is taken as it is,
  // and 6 is cut to 4.
  const std::pair<int, int> cases[] = {{0, 1}, {2, 2}, {6, 4}};
  for (const auto& [count, plugged] : cases) {
    ASSERT_TRUE(Initialize(count));
    int attached = 0;
    for (int pad = 0; pad < 4; ++pad) attached += bus_->IsAttached(pad) ? 1 : 0;
    EXPECT_EQ(attached, plugged) << count;
  }
}

TEST_F(InputProxyTest, PadFailuresFailTheSetUp) {
  // This factory does not set bus_, so the test must judge by the result and the log and not by
  // the bus.
  options_.pad_bus_factory = [] {
    auto bus = std::make_unique<zp::RecordingPadBus>();
    bus->FailConnect(true);
    return bus;
  };
  const zeb_test::RuntimeLogDelta log;
  EXPECT_FALSE(Initialize());
  EXPECT_EQ(log.Of("[CFBCGameProxy::Initialize] Initialize virtual gamepad fail."), 1u);
  options_.pad_bus_factory = [] {
    auto bus = std::make_unique<zp::RecordingPadBus>();
    // The connection works here and the first pad fails to plug, which leads to the second message
    // instead of the first.
    bus->FailPlug(0);
    return bus;
  };
  EXPECT_FALSE(Initialize());
  EXPECT_EQ(log.Of("[CFBCGameProxy::Initialize] Install virtual gamepad fail."), 1u);
}

TEST_F(InputProxyTest, PadReportsReachTheBus) {
  ASSERT_TRUE(Initialize());
  zg::XInputGamepadState state;
  state.buttons = 0x1000 | 0x0001;
  facade_->InputGamepad(state);
  NUX::PROTOCOLS::XInputData full;
  full.set_user_index(0);
  // 0x12345 keeps its low 16 bits and arrives as 0x2345.
  full.set_w_buttons(0x12345);  // cut to 16 bits
  // A trigger has 8 bits, so 300 arrives as 300 - 256 = 44.
  full.set_b_left_trigger(300);
  full.set_b_right_trigger(7);
  full.set_s_thumb_lx(-2);
  full.set_s_thumb_ly(3);
  full.set_s_thumb_rx(4);
  full.set_s_thumb_ry(5);
  facade_->InputXInputData(full);
  NUX::PROTOCOLS::XInputData other_pad = full;
  // The default set-up plugs one pad, so number 1 is valid but absent; the 9 used further down
  // lies outside the four pads and is reported as a failure.
  other_pad.set_user_index(1);
  facade_->InputXInputData(other_pad);  // not plugged: nothing, no error
  NUX::PROTOCOLS::XInputData partial = full;
  // A report must carry all its fields. With one axis missing the whole report is refused, so no
  // default value takes the place of the missing axis.
  partial.clear_s_thumb_ry();
  const zeb_test::RuntimeLogDelta log;
  facade_->InputXInputData(partial);
  other_pad.set_user_index(9);
  facade_->InputXInputData(other_pad);
  EXPECT_EQ(log.Of("[CFBCGameProxy::InputXInputData] Xinput data error."), 1u);
  EXPECT_EQ(log.Of("[CFBCGameProxy::InputXInputData] Failed invoking ViGEmGamepad::SetX360GamepadState"), 1u);
  const auto updates = bus_->Updates();
  ASSERT_EQ(updates.size(), 3u) << "the set-up's reset of the plugged pad, then the two reports";
  EXPECT_EQ(updates[0].second.buttons, 0);
  EXPECT_EQ(updates[1].second.buttons, 0x1001);
  EXPECT_EQ(updates[2].second.buttons, 0x2345);
  EXPECT_EQ(updates[2].second.left_trigger, 44);
  EXPECT_EQ(updates[2].second.thumb_lx, -2);
}

TEST_F(InputProxyTest, RumbleGoesBackToThePlayersAsPercentages) {
  ASSERT_TRUE(Initialize());
  ASSERT_TRUE(bus_->RaiseRumble(0, 255, 128));
  ASSERT_TRUE(bus_->RaiseRumble(0, 255, 0));
  const auto outputs = Outputs();
  // Each rumble becomes one message with an entry for the left motor and one for the right.
  ASSERT_EQ(outputs.size(), 2u);
  EXPECT_EQ(outputs[0].device_type(), Q9::PROTOCOLS::GAMEPAD);
  ASSERT_EQ(outputs[0].game_pad_op_list_size(), 2);
  EXPECT_EQ(outputs[0].game_pad_op_list(0).op_type(), Q9::PROTOCOLS::DeviceOutputGamePad::MOTOR_LEFT_VIBRATION);
  EXPECT_EQ(outputs[0].game_pad_op_list(0).percentage(), 100);
  EXPECT_EQ(outputs[0].game_pad_op_list(1).op_type(), Q9::PROTOCOLS::DeviceOutputGamePad::MOTOR_RIGHT_VIBRATION);
  // 128 of 255 is 50.2 percent, and the fraction is dropped.
  EXPECT_EQ(outputs[0].game_pad_op_list(1).percentage(), 50);
  // A level of 0 is still sent, because it is what tells the player's pad to stop that motor.
  EXPECT_EQ(outputs[1].game_pad_op_list(1).percentage(), 0);
  // After the quit the pads are gone and nothing reaches the players.
  facade_->QuitGame();
  EXPECT_FALSE(bus_->RaiseRumble(0, 255, 255));
  EXPECT_EQ(Outputs().size(), 2u);
}

TEST_F(InputProxyTest, TouchMessagesInjectOncePerPointer) {
  ASSERT_TRUE(Initialize());
  Q9::PROTOCOLS::DeviceInputTouchPad touch;
  touch.set_input_op(Q9::PROTOCOLS::DeviceInputTouchPad::OP_TOUCH_POINT);
  auto* first = touch.add_pointer_properties();
  first->set_id(0);
  first->set_x_percent(0.5f);
  first->set_y_percent(0.25f);
  auto* second = touch.add_pointer_properties();
  second->set_id(4321);
  second->set_x_percent(0.0f);
  second->set_y_percent(1.0f);
  facade_->InputMultiTouchData(touch);
  ASSERT_NE(touch_, nullptr);
  const auto frames = touch_->Frames();
  ASSERT_GE(frames.size(), 2u);
  ASSERT_EQ(frames[0].size(), 1u);
  // The expected positions match a 1920 by 1080 screen: 0.5 of 1920 is 960 and 0.25 of 1080 is
  // 270.
  EXPECT_EQ(frames[0][0].x, 960);
  EXPECT_EQ(frames[0][0].y, 270);
  ASSERT_EQ(frames[1].size(), 2u);
  // The sender's pointer id 4321 is replaced by the small contact number 1. The second frame holds
  // both contacts, because the first finger is still down when the second is added.
  EXPECT_EQ(frames[1][1].contact_id, 1);
  // A percentage of 1.0 would give 1080, one past the last row; the position is kept inside the
  // screen and comes out as 1077.
  EXPECT_EQ(frames[1][1].y, 1077);
  // A message of many pointers without a known operation writes its line
  // once a second, not once a pointer.
  Q9::PROTOCOLS::DeviceInputTouchPad unknown = touch;
  unknown.clear_input_op();
  // With the two pointers copied from the first message this makes ten, so the 100 messages below
  // carry 1000 pointers.
  for (int pointer = 2; pointer < 10; ++pointer) unknown.add_pointer_properties()->set_id(pointer);
  const zeb_test::RuntimeLogDelta log;
  const auto start = std::chrono::steady_clock::now();
  for (int message = 0; message < 100; ++message) facade_->InputMultiTouchData(unknown);
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start);
  const std::size_t lines = log.Of("[CFBCGameProxy::InputMultiTouchData] TouchData data error.");
  EXPECT_GE(lines, 1u);
  // The limit grows by one line for each full second the loop took, so a slow machine does not
  // fail the test.
  EXPECT_LE(lines, 1u + static_cast<std::size_t>(seconds.count()));
}

// A host without a writable /dev/uinput (the proxy's own pad bus and touch
// screen): the proxy is set up for keyboard and mouse, pads and touch are
// switched off with one line naming the reason, and their input is dropped
// with a line at most once a minute, keeping nothing.
TEST_F(InputProxyTest, WithoutUinputPadsAndTouchAreSwitchedOffAndTheirInputDropped) {
  // WhyUnusable gives a reason when the device cannot be used and nothing when it can, and with a
  // usable device the proxy would create real pads.
  if (!zp::UinputDevice::WhyUnusable()) GTEST_SKIP() << "/dev/uinput is writable here: this road needs a host without";
  // Without the factories the proxy turns to its own pad bus and touch screen, which need
  // /dev/uinput.
  options_.pad_bus_factory = nullptr;
  options_.touch_sink_factory = nullptr;
  const zeb_test::RuntimeLogDelta log;
  ASSERT_TRUE(Initialize());
  EXPECT_EQ(log.Of("[CFBCGameProxy::Initialize] keyboard and mouse: recording"), 1u);
  EXPECT_EQ(log.Of("[CFBCGameProxy::Initialize] gamepads and touch are switched off: " +
                   *zp::UinputDevice::WhyUnusable()),
            1u);

  NUX::PROTOCOLS::XInputData pad;
  pad.set_user_index(0);
  pad.set_w_buttons(0x1000);
  pad.set_b_left_trigger(1);
  pad.set_b_right_trigger(2);
  pad.set_s_thumb_lx(3);
  pad.set_s_thumb_ly(4);
  pad.set_s_thumb_rx(5);
  pad.set_s_thumb_ry(6);
  Q9::PROTOCOLS::DeviceInputTouchPad touch;
  touch.set_input_op(Q9::PROTOCOLS::DeviceInputTouchPad::OP_TOUCH_POINT);
  auto* pointer = touch.add_pointer_properties();
  pointer->set_x_percent(0.5f);
  pointer->set_y_percent(0.5f);
  // These first rounds let one-time allocations and the first log line happen before the memory is
  // measured.
  for (int i = 0; i < 1000; ++i) facade_->InputXInputData(pad);
  const std::size_t before = zeb_test::ResidentBytes();
  for (int i = 0; i < 200000; ++i) {
    // A new id each round means that anything remembered per pointer would grow with the loop and
    // show up in the memory.
    pointer->set_id(i);
    facade_->InputXInputData(pad);
    facade_->InputGamepad(zg::XInputGamepadState{});
    facade_->InputMultiTouchData(touch);
  }
  const std::size_t after = zeb_test::ResidentBytes();
  // 8 MiB over 200000 rounds is about 42 bytes a round, so keeping even a small record for each
  // dropped input would go over the limit.
  EXPECT_LT(after, before + 8u * 1024u * 1024u) << before << " -> " << after;
  EXPECT_EQ(log.Of("[CFBCGameProxy] gamepads are switched off, input dropped (1 since the last line)"), 1u);
  EXPECT_EQ(log.Of("[CFBCGameProxy] touch is switched off, input dropped (1 since the last line)"), 1u);
  // The first dropped input of each kind writes its line at once and the rest stay silent, which
  // makes two lines for pads and touch together.
  EXPECT_EQ(log.Of("switched off, input dropped"), 2u);
}

TEST_F(InputProxyTest, GameExitResetsTheFilterAndStopsTheKeyboardThread) {
  ASSERT_TRUE(Initialize());
  // This is the instance the proxy itself uses, so the test has to end with its thread stopped;
  // HandleGameExit does that here.
  zg::CGameKeyboard& keyboard = zg::CGameKeyboard::Instance();
  const zeb_test::RuntimeLogDelta log;
  ASSERT_TRUE(keyboard.Start());
  // Only one thread may run, so a second start is refused while the first is active.
  EXPECT_FALSE(keyboard.Start());
  // The thread runs the proxy's start callback: the held keys are forgotten.
  ASSERT_TRUE(zeb_test::WaitUntil([&] { return log.Of("reset key state") == 1u; }));
  EXPECT_TRUE(implementation_->HandleGameExit());
  EXPECT_FALSE(keyboard.Running());
  // HandleGameExit has already stopped the thread, and a further Stop finds nothing to do and
  // returns false.
  EXPECT_FALSE(keyboard.Stop());
  // The key state is reset once when the thread starts and once more by the game's end, so no key
  // stays held for the next game.
  EXPECT_EQ(log.Of("reset key state"), 2u);
}

// The running flag is set before the thread starts, so a stop right after a
// start always finds and joins the thread.
TEST(GameKeyboardTest, StopRightAfterStartJoinsTheThread) {
  // A separate object is used instead of the shared instance, so the callback set here does not
  // replace the proxy's.
  zg::CGameKeyboard keyboard;
  std::atomic<int> starts{0};
  keyboard.SetCallback([&] { ++starts; });
  for (int round = 0; round < 50; ++round) {
    ASSERT_TRUE(keyboard.Start()) << round;
    ASSERT_TRUE(keyboard.Stop()) << round;
  }
  // Stop joins the thread, so the count is final here. All 50 rounds are present, which shows that
  // the callback runs even when the stop follows immediately.
  EXPECT_EQ(starts.load(), 50);
}

}  // namespace
