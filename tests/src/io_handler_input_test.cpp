// The IO handler's input side: held keys, buttons and axes, their release,
// the gamepad report, and input while output is paused.
#include <gtest/gtest.h>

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
  }
  zg::XInputGamepadState LastPad() {
    std::lock_guard<std::mutex> guard(proxy_->lock);
    return proxy_->pads.empty() ? zg::XInputGamepadState{} : proxy_->pads.back();
  }

  Journal journal_;
  RecordingOwner owner_{journal_};
  std::shared_ptr<RecordingProxy> proxy_ = std::make_shared<RecordingProxy>(journal_);
  std::shared_ptr<zg::CGSIOHandler> handler_ = std::make_shared<zg::CGSIOHandler>(owner_, zg::CGSIOHandlerOptions{});
};

TEST_F(IOHandlerInput, HeldKeyIsReleasedOnceByReset) {
  Dispatch(Input({Key(65, kDown), Key(66, kDown), Key(66, kUp)}));
  journal_.Clear();
  handler_->ResetInput(Reset({q9::KEYBOARD}));
  EXPECT_EQ(journal_.Entries(), (std::vector<std::string>{"proxy.InputKeyboard 65 2", "proxy.ResetKeyState"}));
  journal_.Clear();
  handler_->ResetInput(Reset({q9::KEYBOARD}));
  EXPECT_EQ(journal_.Entries(), (std::vector<std::string>{"proxy.ResetKeyState"}));
}

// Codes outside 0..255 are logged and skipped; the rest of the message goes on.
TEST_F(IOHandlerInput, KeyboardCodeOutOfRangeIsSkipped) {
  zeb_test::RuntimeLogDelta log;
  Dispatch(Input({Key(256, kDown), Key(-1, kDown), Key(255, kDown)}));
  EXPECT_EQ(journal_.Entries(), (std::vector<std::string>{"proxy.InputKeyboard 255 1"}));
  EXPECT_EQ(log.Of("[INPUT-OP] the keyboard value is 256"), 1u);
  EXPECT_EQ(log.Of("[INPUT-OP] the keyboard value is -1"), 1u);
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
  handler_->ResetInput(Reset({q9::MOUSE}));
  EXPECT_EQ(journal_.Entries(), (std::vector<std::string>{"proxy.InputMouse 3 2", "proxy.ResetKeyState"}));
}

TEST_F(IOHandlerInput, ResetAllReleasesKeyboardMouseAndGamepad) {
  Dispatch(Input({Key(9, kDown), Mouse(1, kDown), Pad(14, kDown), Pad(20, kDown, 5)}));
  journal_.Clear();
  handler_->ResetAllInput();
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
  handler_->ResetInput(Reset({q9::KEYBOARD}));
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

}  // namespace
