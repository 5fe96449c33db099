// The real injection library's choice of backend at each initialising call:
// XTest on the display that DISPLAY names, uinput without a display, and
// otherwise no injection with the reason, never a silent stand-in.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <optional>
#include <string>
#include <utility>

#include "libs/input_driver/DD32Driver.h"
#include "platform/uinput_device.h"
#include "support/input_driver_door.h"
#include "support/wait_until.h"
// Xlib's macros stay below the other headers.
#include "support/xvfb_server.h"

namespace {

// DISPLAY as a test sets it, restored when the test ends.
class DisplayVariable {
 public:
  DisplayVariable() {
    if (const char* value = std::getenv("DISPLAY")) saved_ = value;
  }
  ~DisplayVariable() {
    if (saved_) {
      setenv("DISPLAY", saved_->c_str(), 1);
    } else {
      unsetenv("DISPLAY");
    }
  }
  DisplayVariable(const DisplayVariable&) = delete;
  DisplayVariable& operator=(const DisplayVariable&) = delete;

  void Set(const std::optional<std::string>& value) {
    if (value) {
      setenv("DISPLAY", value->c_str(), 1);
    } else {
      unsetenv("DISPLAY");
    }
  }

 private:
  std::optional<std::string> saved_;
};

class BackendChoiceTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(door_.Open()); }

  // The initialising call under `display`: its result and the backend text.
  std::pair<int, std::string> OpenWith(const std::optional<std::string>& display) {
    display_.Set(display);
    const int result = door_.Entry<dd32::ButtonFn>(dd32::kButtonExport)(dd32::kButtonInitialise);
    return {result, door_.Backend()};
  }

  DisplayVariable display_;
  zeb_test::InputDriverDoor door_{ZEB_DD32_PATH};
};

constexpr char kSilentDisplay[] = ":987654";

TEST_F(BackendChoiceTest, ADisplayThatDoesNotAnswerGivesNoInjectionAndEveryCallIsRefused) {
  const auto [result, backend] = OpenWith(std::string(kSilentDisplay));
  EXPECT_EQ(result, dd32::kNoInjection);
  EXPECT_EQ(backend, std::string("none: the X display ") + kSilentDisplay +
                         " does not open or lacks the XTEST extension");
  EXPECT_EQ(door_.Entry<dd32::MoveFn>(dd32::kMoveExport)(10, 10), -1);
  EXPECT_EQ(door_.Entry<dd32::KeyFn>(dd32::kKeyExport)(30, dd32::kKeyPress), -1);
  EXPECT_EQ(door_.Entry<dd32::TextFn>(dd32::kTextExport)("a"), -1);
  // The key table needs no backend.
  EXPECT_EQ(door_.Entry<dd32::ToCodeFn>(dd32::kToCodeExport)('A'), 30);
}

// An unset and an empty DISPLAY both mean no display: uinput where the
// device can be written, otherwise the reason it cannot.
TEST_F(BackendChoiceTest, WithoutADisplayItIsUinputOrTheReasonItIsNot) {
  const std::optional<std::string> why = Zephorama::platform::UinputDevice::WhyUnusable();
  for (const std::optional<std::string>& display : {std::optional<std::string>(), std::optional<std::string>("")}) {
    const auto [result, backend] = OpenWith(display);
    if (why) {
      EXPECT_EQ(result, dd32::kNoInjection);
      EXPECT_EQ(backend, "none: no X display is configured (DISPLAY is not set) and " + *why);
    } else {
      EXPECT_EQ(result, dd32::kInjecting);
      EXPECT_EQ(backend, "uinput");
    }
  }
}

class XvfbBackendChoiceTest : public BackendChoiceTest {
 protected:
  void SetUp() override {
    BackendChoiceTest::SetUp();
    if (zeb_test::XvfbServer::ProgramPath().empty()) GTEST_SKIP() << "Xvfb is not installed";
  }
  // The driver lets go of its connection while the server still runs: an
  // Xlib connection closed after its server went ends the process.
  void TearDown() override { OpenWith(std::string(kSilentDisplay)); }

  zeb_test::XvfbServer xvfb_;
};

TEST_F(XvfbBackendChoiceTest, ADisplayWithoutXTestGivesNoInjection) {
  const std::string display = xvfb_.Start("640x480x24", {"-extension", "XTEST"});
  ASSERT_FALSE(display.empty());
  const auto [result, backend] = OpenWith(display);
  EXPECT_EQ(result, dd32::kNoInjection);
  EXPECT_EQ(backend, "none: the X display " + display + " does not open or lacks the XTEST extension");
}

TEST_F(XvfbBackendChoiceTest, ADisplayWithXTestIsDrivenThroughIt) {
  const std::string display = xvfb_.Start("640x480x24");
  ASSERT_FALSE(display.empty());
  const auto [result, backend] = OpenWith(display);
  ASSERT_EQ(result, dd32::kInjecting);
  EXPECT_EQ(backend, "xtest");

  ::Display* observer = XOpenDisplay(display.c_str());
  ASSERT_NE(observer, nullptr);
  const auto pointer = [observer] {
    ::Window root = 0, child = 0;
    int x = 0, y = 0, window_x = 0, window_y = 0;
    unsigned mask = 0;
    XQueryPointer(observer, DefaultRootWindow(observer), &root, &child, &x, &y, &window_x, &window_y, &mask);
    return std::make_pair(x, y);
  };
  EXPECT_EQ(door_.Entry<dd32::MoveFn>(dd32::kMoveExport)(100, 200), 1);
  EXPECT_TRUE(zeb_test::WaitUntil([&] { return pointer() == std::make_pair(100, 200); }, std::chrono::seconds(10)))
      << pointer().first << "," << pointer().second;
  EXPECT_EQ(door_.Entry<dd32::MoveRelativeFn>(dd32::kMoveRelativeExport)(5, -3), 1);
  EXPECT_TRUE(zeb_test::WaitUntil([&] { return pointer() == std::make_pair(105, 197); }, std::chrono::seconds(10)))
      << pointer().first << "," << pointer().second;
  XCloseDisplay(observer);
}

}  // namespace
