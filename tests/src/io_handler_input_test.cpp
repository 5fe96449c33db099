// The IO handler's input side: held keys, buttons and axes, their release,
// the gamepad report, and input while output is paused. Input is injected on
// the handler's own thread; each step waits until what it queued is done.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "sdk_zeb_usb_map.pb.h"
#include "platform/media/named_event_registry.h"
#include "platform/media/sync_event.h"
#include "src/CGSIOHandler.h"
#include "support/runtime_log_capture.h"
#include "tests/src/bridge_fakes.h"

namespace {

using namespace bridge_test;
namespace q9 = Q9::PROTOCOLS;

q9::DeviceOpInputByType Key(std::int32_t code, std::int32_t state) {
  q9::DeviceOpInputByType entry;
  entry.set_device_type(q9::KEYBOARD);
  entry.mutable_keyboard_op()->set_input_op(code);
  entry.mutable_keyboard_op()->set_input_state(static_cast<q9::InputOperState>(state));
  return entry;
}

q9::DeviceOpInputByType Mouse(std::int32_t op, std::int32_t state) {
  q9::DeviceOpInputByType entry;
  entry.set_device_type(q9::MOUSE);
  entry.mutable_mouse_op()->set_input_op(op);
  entry.mutable_mouse_op()->set_input_state(static_cast<q9::InputOperState>(state));
  return entry;
}

q9::DeviceOpInputByType Pad(std::int32_t op, std::int32_t state, std::int32_t value = 0) {
  q9::DeviceOpInputByType entry;
  entry.set_device_type(q9::GAMEPAD);
  entry.mutable_game_pad_op()->set_input_op(op);
  entry.mutable_game_pad_op()->set_input_state(static_cast<q9::InputOperState>(state));
  entry.mutable_game_pad_op()->set_input_value(value);
  return entry;
}

q9::DeviceOpInput Input(std::initializer_list<q9::DeviceOpInputByType> entries) {
  q9::DeviceOpInput input;
  for (const auto& entry : entries) *input.add_device_input_list() = entry;
  return input;
}

q9::DeviceStatusSync Reset(std::initializer_list<q9::USBDeviceType> types) {
  q9::DeviceStatusSync sync;
  for (const auto type : types) sync.add_device_status_list()->set_device_type(type);
  return sync;
}

constexpr int kDown = 1;
constexpr int kUp = 2;

class IOHandlerInput : public ::testing::Test {
 protected:
  void SetUp() override {
    handler_->SetGameProxy(proxy_);
    handler_->ResumeOutput();
  }
  void Dispatch(const q9::DeviceOpInput& input, bool force = false) {
    EXPECT_TRUE(handler_->DispatchDeviceInput(input, 0, 1, 1280, 720, force));
    Injected();
  }
  void ResetInput(const q9::DeviceStatusSync& status) {
    handler_->ResetInput(status);
    Injected();
  }
  void ResetAllInput() {
    handler_->ResetAllInput();
    Injected();
  }
  void Injected() { ASSERT_TRUE(handler_->WaitInputInjected(std::chrono::seconds(30))); }
  zg::XInputGamepadState LastPad() {
    std::lock_guard<std::mutex> guard(proxy_->lock);
    return proxy_->pads.empty() ? zg::XInputGamepadState{} : proxy_->pads.back();
  }

  static zg::CGSIOHandlerOptions WithLogClock(const zg::Clock& clock) {
    zg::CGSIOHandlerOptions options;
    options.log_clock = &clock;
    return options;
  }

  zg::ManualClock clock_;  // the time of the paced lines
  Journal journal_;
  RecordingOwner owner_{journal_};
  std::shared_ptr<RecordingProxy> proxy_ = std::make_shared<RecordingProxy>(journal_);
  std::shared_ptr<zg::CGSIOHandler> handler_ = std::make_shared<zg::CGSIOHandler>(owner_, WithLogClock(clock_));
};

TEST_F(IOHandlerInput, HeldKeyIsReleasedOnceByReset) {
  Dispatch(Input({Key(65, kDown), Key(66, kDown), Key(66, kUp)}));
  journal_.Clear();
  ResetInput(Reset({q9::KEYBOARD}));
  EXPECT_EQ(journal_.Entries(), (std::vector<std::string>{"proxy.InputKeyboard 65 2", "proxy.ResetKeyState"}));
  journal_.Clear();
  ResetInput(Reset({q9::KEYBOARD}));
  EXPECT_EQ(journal_.Entries(), (std::vector<std::string>{"proxy.ResetKeyState"}));
}

// Codes outside 0..255 are skipped and the rest of the message goes on. The
// line they write comes at once, then at most once a second with the count
// held back, however many such entries the frames hold.
TEST_F(IOHandlerInput, KeyboardCodeOutOfRangeIsSkippedWithAPacedLine) {
  zeb_test::RuntimeLogDelta log;
  Dispatch(Input({Key(256, kDown), Key(-1, kDown), Key(255, kDown)}));
  EXPECT_EQ(journal_.Entries(), (std::vector<std::string>{"proxy.InputKeyboard 255 1"}));
  q9::DeviceOpInput bad_keys;
  for (int entry = 0; entry < 64; ++entry) *bad_keys.add_device_input_list() = Key(300 + entry, kDown);
  for (int frame = 0; frame < 10; ++frame) Dispatch(bad_keys);
  EXPECT_EQ(log.Of("[INPUT-OP] the keyboard value is "), 1u);
  EXPECT_EQ(log.Of("[INPUT-OP] the keyboard value is 256"), 1u);
  EXPECT_EQ(log.Of("since the last line"), 0u);
  clock_.Advance(std::chrono::seconds(1));
  Dispatch(Input({Key(-7, kDown)}));
  EXPECT_EQ(log.Of("[INPUT-OP] the keyboard value is -7 (641 more since the last line)"), 1u);
  EXPECT_EQ(log.Of("[INPUT-OP] the keyboard value is "), 2u);
  EXPECT_EQ(journal_.Entries(), (std::vector<std::string>{"proxy.InputKeyboard 255 1"}));
}

TEST_F(IOHandlerInput, GamepadReportCarriesEverythingHeld) {
  Dispatch(Input({Pad(11, kDown), Pad(12, kDown)}));
  EXPECT_EQ(LastPad().buttons, 0x3000);
  Dispatch(Input({Pad(11, kUp)}));
  EXPECT_EQ(LastPad().buttons, 0x2000);
  Dispatch(Input({Pad(17, kDown, -1200), Pad(15, kDown, 0x1FF)}));
  EXPECT_EQ(LastPad().thumb_lx, -1200);
  EXPECT_EQ(LastPad().left_trigger, 0xFF);  // the low 8 bits
  Dispatch(Input({Pad(17, kDown, 0)}));
  EXPECT_EQ(LastPad().thumb_lx, 0);
  EXPECT_EQ(LastPad().left_trigger, 0xFF);
  // An unknown code changes nothing but still sends the state.
  const auto before = journal_.Count("proxy.InputGamepad");
  Dispatch(Input({Pad(25, kDown, 7)}));
  EXPECT_EQ(journal_.Count("proxy.InputGamepad"), before + 1);
  EXPECT_EQ(LastPad().buttons, 0x2000);
}

TEST_F(IOHandlerInput, OneGamepadReportPerMessage) {
  Dispatch(Input({Pad(1, kDown), Pad(2, kDown), Pad(19, kDown, 300)}));
  EXPECT_EQ(journal_.Count("proxy.InputGamepad"), 1);
  EXPECT_EQ(LastPad().buttons, 0x0003);
  EXPECT_EQ(LastPad().thumb_rx, 300);
}

TEST_F(IOHandlerInput, WheelAndMoveHoldNothing) {
  Dispatch(Input({Mouse(4, kDown), Mouse(5, kDown), Mouse(3, kDown)}));
  EXPECT_EQ(journal_.Count("proxy.InputMouse 4 1") + journal_.Count("proxy.InputMouse 5 1"), 2);
  journal_.Clear();
  ResetInput(Reset({q9::MOUSE}));
  EXPECT_EQ(journal_.Entries(), (std::vector<std::string>{"proxy.InputMouse 3 2", "proxy.ResetKeyState"}));
}

TEST_F(IOHandlerInput, ResetAllReleasesKeyboardMouseAndGamepad) {
  Dispatch(Input({Key(9, kDown), Mouse(1, kDown), Pad(14, kDown), Pad(20, kDown, 5)}));
  journal_.Clear();
  ResetAllInput();
  EXPECT_EQ(journal_.Entries(), (std::vector<std::string>{"proxy.InputKeyboard 9 2", "proxy.InputMouse 1 2",
                                                          "proxy.InputGamepad", "proxy.ResetKeyState"}));
  const zg::XInputGamepadState released = LastPad();
  EXPECT_EQ(released.buttons, 0);
  EXPECT_EQ(released.thumb_ry, 0);
}

// Paused output drops input unless it is forced; releasing held keys is
// forced, so it still reaches the game.
TEST_F(IOHandlerInput, PausedOutputDropsUnforcedInputOnly) {
  Dispatch(Input({Key(70, kDown)}));
  handler_->PauseOutput();
  journal_.Clear();
  Dispatch(Input({Key(71, kDown)}));
  EXPECT_TRUE(journal_.Entries().empty());
  Dispatch(Input({Key(72, kDown)}), true);
  EXPECT_EQ(journal_.Count("proxy.InputKeyboard 72 1"), 1);
  ResetInput(Reset({q9::KEYBOARD}));
  EXPECT_EQ(journal_.Count("proxy.InputKeyboard 70 2"), 1);
  EXPECT_EQ(journal_.Count("proxy.InputKeyboard 72 2"), 1);
}

TEST_F(IOHandlerInput, TouchAndImeReachTheProxy) {
  q9::DeviceOpInputByType touch;
  touch.set_device_type(q9::TOUCHPAD);
  touch.mutable_touch_pad_op()->set_pointer_count(1);
  q9::DeviceOpInputByType ime;
  ime.set_device_type(q9::IME);
  ime.mutable_ime_input_data()->set_input_buf("x");
  q9::DeviceOpInputByType sensor;
  sensor.set_device_type(q9::SENSOR);
  Dispatch(Input({touch, ime, sensor}));
  EXPECT_EQ(journal_.Entries(), (std::vector<std::string>{"proxy.InputMultiTouchData", "proxy.InputIMEText"}));
}

TEST(IOHandlerWithoutProxy, EveryRelayIsANoOp) {
  Journal journal;
  RecordingOwner owner(journal);
  auto handler = std::make_shared<zg::CGSIOHandler>(owner, zg::CGSIOHandlerOptions{});
  handler->ResumeOutput();
  EXPECT_TRUE(handler->DispatchDeviceInput(Input({Key(1, kDown)}), 0, 1, 0, 0, true));
  handler->ResetAllInput();
  ASSERT_TRUE(handler->WaitInputInjected(std::chrono::seconds(30)));
  handler->RequireIFrame(2);
  handler->SyncGameCursor();
  handler->RequireIMEList("en");
  EXPECT_EQ(handler->SetVideoStreamChannel(NUX::PROTOCOLS::SetVideoStreamChannel(), 0, ""), 0);
  EXPECT_TRUE(journal.Entries().empty());
}

TEST_F(IOHandlerInput, RelaysReachTheProxy) {
  handler_->RequireIFrame(3);
  handler_->SyncGameCursor();
  handler_->RequireIMEList("fr");
  handler_->ModifyLockGameFPS(NUX::PROTOCOLS::ModifyLockGameFPS());
  NUX::PROTOCOLS::SetVideoStreamChannel request;
  request.set_stream_idx(4);
  EXPECT_EQ(handler_->SetVideoStreamChannel(request, 11, "text"), 0);
  handler_->GetVideoStreamChannels(NUX::PROTOCOLS::GetVideoStreamChannels_R(), 12);
  EXPECT_EQ(journal_.Entries(),
            (std::vector<std::string>{"proxy.GenIFrame 3", "proxy.SyncGameCursor", "proxy.IMERequireList fr",
                                      "proxy.ModifyLockGameFPS", "proxy.SetVideoStreamChannel 4 11",
                                      "proxy.GetVideoStreamChannels 12"}));
}

TEST_F(IOHandlerInput, KeyMonitorOpensItsEventsOnlyWhenEnabled) {
  zg::KeyMonitorCfg config;
  config.encode_event_name = "bridge-test-encode";
  config.rtc_event_name = "bridge-test-rtc";
  for (const std::int32_t enable : {-1, 0, 2}) {
    config.enable = enable;
    handler_->StartKeyMonitor(config);
    EXPECT_EQ(handler_->EncodeEvent(), nullptr) << enable;
  }
  config.enable = 1;
  handler_->StartKeyMonitor(config);
  ASSERT_NE(handler_->EncodeEvent(), nullptr);
  EXPECT_NE(handler_->RtcEvent(), nullptr);
  // The events are the named ones another party signals.
  Zephorama::platform::NamedEventRegistry::Instance()
      .Open("bridge-test-encode", Zephorama::platform::EventReset::kAuto)
      ->Set();
  EXPECT_TRUE(handler_->EncodeEvent()->IsSet());
  handler_->Uninitialize();
  EXPECT_EQ(handler_->EncodeEvent(), nullptr);
}

// The proxy's mouse calls wait at a gate the test opens, as a click's
// minimum hold makes the injection wait; the gate gives up after 10 s, so a
// caller held by it comes back, late.
class IOHandlerHeldInjection : public IOHandlerInput {
 protected:
  void SetUp() override {
    IOHandlerInput::SetUp();
    proxy_->mouse_hook = [this] {
      std::unique_lock<std::mutex> guard(gate_lock_);
      ++arrived_;
      gate_changed_.notify_all();
      gate_changed_.wait_for(guard, std::chrono::seconds(10), [this] { return open_; });
      ++passed_;
    };
  }
  // The injection thread leaves the gate before the gate goes.
  void TearDown() override {
    Open();
    EXPECT_TRUE(handler_->WaitInputInjected(std::chrono::seconds(30)));
  }

  void Open() {
    {
      std::lock_guard<std::mutex> guard(gate_lock_);
      open_ = true;
    }
    gate_changed_.notify_all();
  }
  bool WaitAtGate() {
    std::unique_lock<std::mutex> guard(gate_lock_);
    return gate_changed_.wait_for(guard, std::chrono::seconds(30), [this] { return arrived_ > 0; });
  }
  int Passed() {
    std::lock_guard<std::mutex> guard(gate_lock_);
    return passed_;
  }
  bool Queue(const q9::DeviceOpInput& input, std::int32_t slot = 0) {
    return handler_->DispatchDeviceInput(input, slot, 1, 1280, 720, false);
  }

  std::mutex gate_lock_;
  std::condition_variable gate_changed_;  // waited on with gate_lock_
  bool open_ = false;                     // guarded by gate_lock_
  int arrived_ = 0;                       // guarded by gate_lock_
  int passed_ = 0;                        // guarded by gate_lock_
};

// Input that makes the game wait never holds its caller: the calls come back
// while the first click waits, and what they queued reaches the game in the
// order it was given, the release of held keys in its place.
TEST_F(IOHandlerHeldInjection, InputThatMakesTheGameWaitNeverHoldsTheCaller) {
  EXPECT_TRUE(Queue(Input({Mouse(1, kDown), Mouse(1, kUp), Key(65, kDown)})));
  ASSERT_TRUE(WaitAtGate());
  handler_->ResetInput(Reset({q9::KEYBOARD}));
  EXPECT_TRUE(Queue(Input({Key(66, kDown)})));
  EXPECT_EQ(Passed(), 0) << "a caller waited for the game";
  Open();
  Injected();
  EXPECT_EQ(journal_.Entries(),
            (std::vector<std::string>{"proxy.InputMouse 1 1", "proxy.InputMouse 1 2", "proxy.InputKeyboard 65 1",
                                      "proxy.InputKeyboard 65 2", "proxy.ResetKeyState",
                                      "proxy.InputKeyboard 66 1"}));
}

// The stop order drops the frames still waiting and the rest of the running
// one, with a line that counts them; the release of what is held still goes.
TEST_F(IOHandlerHeldInjection, TheStopDropsWaitingInputButNotTheRelease) {
  zeb_test::RuntimeLogDelta log;
  EXPECT_TRUE(Queue(Input({Mouse(1, kDown), Key(67, kDown)})));
  ASSERT_TRUE(WaitAtGate());
  EXPECT_TRUE(Queue(Input({Key(68, kDown), Key(69, kDown)})));
  handler_->DropQueuedInput();
  handler_->ResetAllInput();
  Open();
  Injected();
  EXPECT_EQ(journal_.Entries(), (std::vector<std::string>{"proxy.InputMouse 1 1", "proxy.InputMouse 1 2",
                                                          "proxy.InputGamepad", "proxy.ResetKeyState"}));
  EXPECT_EQ(log.Of("[INPUT-OP] the stop drops 1 waiting input frame(s) (2 entries) and the rest of the running one"),
            1u);
  // Input after the stop order's drop is taken again.
  Dispatch(Input({Key(70, kDown)}));
  EXPECT_EQ(journal_.Count("proxy.InputKeyboard 70 1"), 1);
}

// What waits is bounded: entries a frame, entries and bytes a slot and in
// all. A frame past a bound is refused whole, with a paced line; the other
// slots and, once the queue has drained, the same slot are taken again.
// Releases are never refused, and those that wait together run once.
TEST_F(IOHandlerHeldInjection, FramesPastTheBoundsAreRefusedWholeAndReleasesAreNeverRefused) {
  zg::CGSIOHandlerOptions options;
  options.input_bounds = {4, 8, 100, 12, 1024};
  auto handler = std::make_shared<zg::CGSIOHandler>(owner_, options);
  handler->SetGameProxy(proxy_);
  handler->ResumeOutput();
  const auto queue = [&](const q9::DeviceOpInput& input, std::int32_t slot) {
    return handler->DispatchDeviceInput(input, slot, 1, 1280, 720, false);
  };
  const q9::DeviceOpInput four_keys = Input({Key(80, kDown), Key(80, kUp), Key(81, kDown), Key(81, kUp)});
  q9::DeviceOpInputByType long_text;
  long_text.set_device_type(q9::IME);
  long_text.mutable_ime_input_data()->set_input_buf(std::string(100, 'x'));

  zeb_test::RuntimeLogDelta log;
  ASSERT_TRUE(queue(Input({Mouse(2, kDown)}), 0));
  ASSERT_TRUE(WaitAtGate());
  const struct {
    const char* name;
    q9::DeviceOpInput input;
    std::int32_t slot;
    bool taken;
  } cases[] = {
      {"five entries", Input({Key(82, kDown), Key(82, kUp), Key(83, kDown), Key(83, kUp), Key(84, kDown)}), 0, false},
      {"a frame over the slot's bytes", Input({long_text}), 0, false},
      {"the slot's first four", four_keys, 0, true},
      {"the slot's next four", four_keys, 0, true},
      {"one more for the slot", Input({Key(85, kDown)}), 0, false},
      {"another slot's four", four_keys, 1, true},
      {"one more in all", Input({Key(86, kDown)}), 2, false},
  };
  for (const auto& c : cases) EXPECT_EQ(queue(c.input, c.slot), c.taken) << c.name;
  for (int sync = 0; sync < 100; ++sync) handler->ResetInput(Reset({q9::KEYBOARD, q9::MOUSE}));
  EXPECT_EQ(log.Of("[INPUT-OP] input frame of 5 entries refused, at most 4 entries a frame, input slot 0"), 1u);
  // The first refusal of a full queue (the text) has its line at once.
  EXPECT_EQ(log.Of(") of input slot 0 refused: 0 entries (0 bytes) of the slot waiting, 0 entries (0 bytes) in all; "
                   "bounds 8 entries (100 bytes) a slot, 12 entries (1024 bytes) in all"),
            1u);
  Open();
  ASSERT_TRUE(handler->WaitInputInjected(std::chrono::seconds(30)));
  EXPECT_EQ(journal_.Count("proxy.InputKeyboard 80 1"), 3);
  EXPECT_EQ(journal_.Count("proxy.InputKeyboard 82 1") + journal_.Count("proxy.InputKeyboard 85 1") +
                journal_.Count("proxy.InputKeyboard 86 1") + journal_.Count("proxy.InputIMEText"),
            0);
  EXPECT_EQ(journal_.Count("proxy.InputMouse 2 2"), 1);  // released once
  EXPECT_EQ(journal_.Count("proxy.ResetKeyState"), 1);
  EXPECT_TRUE(queue(Input({Key(85, kDown)}), 0)) << "the slot's queue has drained";
  EXPECT_TRUE(handler->WaitInputInjected(std::chrono::seconds(30)));
  EXPECT_EQ(journal_.Count("proxy.InputKeyboard 85 1"), 1);
}

}  // namespace
