// The game proxy's text input and process reporting as the core reaches
// them: through the facade, with the answers on the callback table.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <sys/stat.h>

#include <mutex>
#include <string>
#include <vector>

#include "GameProxy/CFBCGameProxy.h"
#include "GSINNER.pb.h"
#include "GameProxy/CGameProxy.h"
#include "ZEB_SDK.pb.h"
#include "platform/byte_order.h"
#include "platform/child_process.h"
#include "platform/input/keyboard_layout_table.h"
#include "tests/doubles/recording_clipboard.h"
#include "tests/doubles/recording_window_key_poster.h"
#include "platform/media/window_table.h"
#include "platform/shared_memory.h"
#include "sdk_zeb.pb.h"
#include "sdk_zeb_usb_map.pb.h"
#include "input_test_support.h"
#include "support/runtime_log_capture.h"
#include "support/wait_until.h"

namespace {

namespace zg = Zephorama::GAMESERVER;
namespace zp = Zephorama::platform;
using IM = zg::InputMethod;

// Runs the real facade and proxy over in-memory clipboard, layout, key and window backends. What
// the proxy sends back is recorded by the callbacks under lock_.
class ProxyTextInputTest : public ::testing::Test {
 protected:
  void SetUp() override {
    options_.text_input.input_method.block_name = block_name_;
    // The backends are given as factories, so a proxy made by a second Initialize in the same test
    // gets fresh ones.
    options_.text_input.clipboard = [] { return std::make_unique<zp::RecordingClipboard>(); };
    options_.text_input.layouts = [] { return std::make_unique<zp::KeyboardLayoutTable>(); };
    options_.text_input.key_poster = [] { return std::make_unique<zp::RecordingWindowKeyPoster>(); };
    options_.text_input.windows = [] { return std::make_unique<zp::WindowTable>(); };
  }
  void TearDown() override {
    // Both owners of the proxy let go before the name of the block it uses is removed.
    facade_.reset();
    implementation_.reset();
    zp::RemoveSharedMemory(block_name_);
  }

  // Builds a new facade and returns its answer. The proxy copies options_ when the factory runs,
  // so a test has to change the options before this call.
  bool Initialize(const std::string& notice_cfg = {}, std::int32_t text_mode = 0) {
    facade_ = std::make_shared<zg::CGameProxy>([this](std::int32_t) {
      implementation_ = std::make_shared<zg::CFBCGameProxy>(options_);
      return implementation_;
    });
    zg::GameProxyCfg cfg;
    cfg.process_start_notice_cfg = notice_cfg;
    // Reads client_type_ at each call, which lets a test switch the client while the proxy is
    // running.
    cfg.get_host_client_type = [this] { return client_type_.load(); };
    cfg.keyboard_input_mode = text_mode;
    zg::GameProxyCallbacks callbacks;
    callbacks.ime_status = [this](NUX::PROTOCOLS::IMEStatus& status) {
      std::lock_guard<std::mutex> guard(lock_);
      statuses_.push_back(status);
    };
    callbacks.framed_packet = [this](std::string& frame) {
      std::lock_guard<std::mutex> guard(lock_);
      frames_.push_back(frame);
    };
    return facade_->Initialize(cfg, callbacks, zg::kCaptureModeFrameBuffer);
  }

  // A copy made under the lock, because a status can arrive while the test is polling.
  std::vector<NUX::PROTOCOLS::IMEStatus> Statuses() {
    std::lock_guard<std::mutex> guard(lock_);
    return statuses_;
  }

  // The process id keeps test processes that run side by side off each other's block.
  std::string block_name_ = "zeb-proxy-text-test-" + std::to_string(zp::CurrentProcessId());
  zg::CFBCGameProxy::Options options_;
  std::shared_ptr<zg::CGameProxy> facade_;
  std::shared_ptr<zg::CFBCGameProxy> implementation_;
  std::atomic<std::int32_t> client_type_{0};
  std::mutex lock_;
  std::vector<NUX::PROTOCOLS::IMEStatus> statuses_;
  std::vector<std::string> frames_;
};

TEST_F(ProxyTextInputTest, StatusGoesToTheBlockAndTheProgramsChangesComeBackOnTheTable) {
  ASSERT_TRUE(Initialize());
  NUX::PROTOCOLS::IMEStatusNotify notify;
  notify.set_terminal_type(Q9::PROTOCOLS::MOBILE_IOS);
  notify.set_status_type(NUX::PROTOCOLS::STATUS_SHOW);
  facade_->InputIMEStatusNotify(notify);
  std::optional<zp::SharedMemoryMapping> block = zp::OpenSharedMemory(block_name_);
  ASSERT_TRUE(block);
  // MOBILE_IOS is stored as 2 and STATUS_SHOW as 1, one byte each.
  EXPECT_EQ(block->bytes()[IM::kTerminalTypeOffset], 2);
  EXPECT_EQ(block->bytes()[IM::kDeviceStatusOffset], 1);
  // From here the test plays the program on the other side of the block. State and type are in
  // place before the counter moves to 1, so a reader that acts on the counter finds both.
  block->bytes()[IM::kStateOffset] = 1;
  block->bytes()[IM::kTypeOffset] = 2;
  zp::StoreLe32(block->bytes() + IM::kChangeCounterOffset, 1);
  // Nothing calls into the proxy here: it has to notice the counter by itself, hence the wait.
  ASSERT_TRUE(zeb_test::WaitUntil([&] { return Statuses().size() == 1; }));
  EXPECT_EQ(Statuses()[0].status_type(), NUX::PROTOCOLS::STATUS_SHOW);
  EXPECT_EQ(Statuses()[0].ime_type(), NUX::PROTOCOLS::IME_NUMBER);
  facade_->IMERequireList("en-US");
  // Taken only after IMERequireList has returned. The frame callback locks the same mutex, which
  // is not recursive, so holding it across the call would block.
  std::lock_guard<std::mutex> guard(lock_);
  ASSERT_EQ(frames_.size(), 1u);
  Q9::PROTOCOLS::IMERequireList list;
  // The message body starts after a 14-byte frame header.
  ASSERT_TRUE(list.ParseFromString(frames_[0].substr(14)));
  ASSERT_EQ(list.ime_list_size(), 1);
  EXPECT_EQ(list.ime_list(0).input_method_str(), "en-US");
}

// Changes the client type before each kind of input and reads the stored byte afterwards, so a
// leftover value can't pass for a refresh.
TEST_F(ProxyTextInputTest, EveryInputWritesThePrimaryPlayersClientType) {
  ASSERT_TRUE(Initialize());
  std::optional<zp::SharedMemoryMapping> block = zp::OpenSharedMemory(block_name_);
  ASSERT_TRUE(block);
  client_type_ = Q9::PROTOCOLS::PC_WEB;
  // Even a pad state with nothing pressed refreshes the byte; PC_WEB is stored as 6.
  facade_->InputGamepad(zg::XInputGamepadState{});
  EXPECT_EQ(block->bytes()[IM::kTerminalTypeOffset], 6);
  client_type_ = Q9::PROTOCOLS::MOBILE_ANDROID;
  Q9::PROTOCOLS::DeviceInputKeyboard key;
  key.set_input_op(65);
  key.set_input_state(Q9::PROTOCOLS::OP_STATE_DOWN);
  facade_->InputKeyboard(key);
  EXPECT_EQ(block->bytes()[IM::kTerminalTypeOffset], 1);
  client_type_ = Q9::PROTOCOLS::TV_ANDROID;
  facade_->InputMouse(Q9::PROTOCOLS::DeviceInputMouse());  // no operation: no refresh either
  // Still the 1 of MOBILE_ANDROID, although the client type is already TV_ANDROID.
  EXPECT_EQ(block->bytes()[IM::kTerminalTypeOffset], 1);
  key.set_input_state(Q9::PROTOCOLS::OP_STATE_UP);
  facade_->InputKeyboard(key);
  // Text and pad data refresh it first, even when the pad data is refused.
  client_type_ = Q9::PROTOCOLS::MOBILE_IOS;
  facade_->InputIMEText(Q9::PROTOCOLS::DeviceInputIME());
  EXPECT_EQ(block->bytes()[IM::kTerminalTypeOffset], 2);
  client_type_ = Q9::PROTOCOLS::PC_MAC;
  facade_->InputXInputData(NUX::PROTOCOLS::XInputData());
  // PC_MAC is stored as 4, though the empty message carries no usable pad data.
  EXPECT_EQ(block->bytes()[IM::kTerminalTypeOffset], 4);
}

// Through the injection library (its recording backend): the paste's Ctrl+V
// and the text call of the input-method mode.
TEST_F(ProxyTextInputTest, PasteKeysAndAsciiTextGoThroughTheInjectionLibrary) {
  // These options are set before Initialize because the proxy works on its own copy of them.
  options_.input_library = ZEB_DD32_RECORDING_PATH;
  options_.key_filter_path = "/nonexistent/keycode_filter.xml";
  options_.text_input.key_pace = std::chrono::milliseconds(0);
  // Opens the same library file as the proxy, so the journal read here is the one the proxy's
  // injection writes.
  zeb_test::InputDriverDoor door{ZEB_DD32_RECORDING_PATH};
  ASSERT_TRUE(door.Open());
  for (std::int32_t mode : {0, 2}) {
    SCOPED_TRACE(mode);
    // The earlier proxy is dropped first, so the two never share the block or the library.
    facade_.reset();
    implementation_.reset();
    ASSERT_TRUE(Initialize({}, mode));
    // Cleared after the start, so the journal holds just what the text caused.
    door.Clear();
    Q9::PROTOCOLS::DeviceInputIME ime;
    ime.set_input_buf("hi");
    facade_->InputIMEText(ime);
    const std::vector<std::string> journal = door.Journal();
    if (mode == 0) {
      // The paste's virtual keys arrive as the key codes 29 for Ctrl and 47 for V; 1 is down and 2
      // is up. Both go down before either is released.
      EXPECT_EQ(journal, (std::vector<std::string>{"key 29 1", "key 47 1", "key 29 2", "key 47 2"}));
    } else {
      // Mode 2 types the text itself: "hi" is a press and release of 35, then of 23, with no Ctrl.
      EXPECT_EQ(journal, (std::vector<std::string>{"key 35 1", "key 35 2", "key 23 1", "key 23 2"}));
    }
  }
}

TEST_F(ProxyTextInputTest, ABlockOthersCanReachFailsTheProxysStart) {
  // The mapping isn't kept, but the named block stays until TearDown removes it, so the proxy's
  // start meets it.
  ASSERT_TRUE(zp::CreateSharedMemory(block_name_, IM::kBlockSize));
  // On Linux a shared memory block appears as a file under /dev/shm; mode 0666 lets every user
  // read and write it.
  ASSERT_EQ(::chmod(("/dev/shm/" + block_name_).c_str(), 0666), 0);
  const zeb_test::RuntimeLogDelta log;
  EXPECT_FALSE(Initialize());
  EXPECT_EQ(log.Of("[CFBCGameProxy::Initialize] Initialize InputMethodStatus fail."), 1u);
}

TEST_F(ProxyTextInputTest, TheProcessStartConfigurationReachesTheReporter) {
  ASSERT_TRUE(Initialize(R"({"proc":[{"name":"Game.exe"}]})"));
  EXPECT_TRUE(implementation_->ProcessReporter().Configured());
  // The name is looked up in small letters: "Game.exe" in the configuration becomes "game.exe" in
  // the watch list.
  EXPECT_EQ(implementation_->ProcessReporter().ProcessWatchList().at(0).name, "game.exe");
}

}  // namespace
