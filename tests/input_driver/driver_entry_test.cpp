// The injection library's entry points over its recording test build: which
// calls reach the backend, which are refused, and how text becomes keys.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "libs/input_driver/DD32Driver.h"
#include "support/input_driver_door.h"

namespace {

using Lines = std::vector<std::string>;

// Opens and initialises the library before each test, so each body starts with the recording
// backend and an empty journal. The checks are assertions: if one fails, the body does not run.
class DriverEntryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(door_.Open());
    ASSERT_EQ(Entry<dd32::ButtonFn>(dd32::kButtonExport)(dd32::kButtonInitialise), dd32::kInjecting);
    ASSERT_EQ(door_.Backend(), "recording");
  }

  // A fatal assertion cannot stand in a function that returns a value, so a missing export is
  // reported by name and the null pointer is still returned.
  template <class Fn>
  Fn Entry(const char* name) {
    const Fn fn = door_.Entry<Fn>(name);
    EXPECT_NE(fn, nullptr) << name;
    return fn;
  }

  zeb_test::InputDriverDoor door_{ZEB_DD32_RECORDING_PATH};
};

TEST_F(DriverEntryTest, OnlyKnownCodesReachTheBackend) {
  const auto button = Entry<dd32::ButtonFn>(dd32::kButtonExport);
  const auto wheel = Entry<dd32::WheelFn>(dd32::kWheelExport);
  const auto key = Entry<dd32::KeyFn>(dd32::kKeyExport);
  // The calls run while the table is being built, and a braced list is evaluated from first to
  // last, so the journal's lines come in the table's order. Each `call` is the line the backend
  // would write, which is why a release ends in 2.
  const struct {
    const char* call;
    int result;
    int done;
  } cases[] = {
      {"btn 1", button(dd32::kLeftDown), 1},
      {"btn 32", button(dd32::kMiddleUp), 1},
      {"btn 3", button(3), -1},  // two buttons at once is no code
      {"btn 64", button(64), -1},
      {"btn -1", button(-1), -1},
      {"whl 2", wheel(dd32::kWheelBackward), 1},
      {"whl 0", wheel(0), -1},
      {"whl 3", wheel(3), -1},
      {"key 30 1", key(30, dd32::kKeyPress), 1},
      {"key 255 2", key(255, dd32::kKeyRelease), 1},  // the last keyboard code
      {"key 500 1", key(dd32::kLeftShift, dd32::kKeyPress), 1},
      {"key 604 2", key(dd32::kRightAlt, dd32::kKeyRelease), 1},
      {"key 30 0", key(30, 0), -1},
      {"key 30 3", key(30, 3), -1},
      {"key 0 1", key(0, dd32::kKeyPress), -1},
      {"key 256 1", key(256, dd32::kKeyPress), -1},  // buttons, not keys
      {"key 501 1", key(501, dd32::kKeyPress), -1},
      {"key -5 1", key(-5, dd32::kKeyPress), -1},
  };
  // Only accepted calls are expected, in order. Comparing the whole journal also catches a refused
  // call that still reached the backend, or one that was written twice.
  Lines expected;
  for (const auto& c : cases) {
    EXPECT_EQ(c.result, c.done) << c.call;
    if (c.done == 1) expected.push_back(c.call);
  }
  EXPECT_EQ(door_.Journal(), expected);
}

// The negative offset must keep its sign, and the absolute position must arrive unscaled.
TEST_F(DriverEntryTest, MovesPassAsGiven) {
  EXPECT_EQ(Entry<dd32::MoveFn>(dd32::kMoveExport)(960, 540), 1);
  EXPECT_EQ(Entry<dd32::MoveRelativeFn>(dd32::kMoveRelativeExport)(5, -3), 1);
  EXPECT_EQ(door_.Journal(), (Lines{"mov 960 540", "movR 5 -3"}));
}

TEST_F(DriverEntryTest, TextTypesEachCharacterWithShiftWhereTheUsLayoutNeedsIt) {
  const auto text = Entry<dd32::TextFn>(dd32::kTextExport);
  // Shift (500) goes down before the key and up after it, so "A" is four lines where "a" is two.
  // "?" and "/" share key 53 and differ only in the shift. In the case with unprintable bytes, the
  // z also ends the hex escape before it, as it is no hex digit.
  const struct {
    std::string text;
    Lines keys;
  } cases[] = {
      {"a", {"key 30 1", "key 30 2"}},
      {"A", {"key 500 1", "key 30 1", "key 30 2", "key 500 2"}},
      {"!", {"key 500 1", "key 2 1", "key 2 2", "key 500 2"}},
      {"?", {"key 500 1", "key 53 1", "key 53 2", "key 500 2"}},
      {"/", {"key 53 1", "key 53 2"}},
      {" \n", {"key 57 1", "key 57 2", "key 28 1", "key 28 2"}},
      // Characters without a key are left out; the rest is still typed.
      {"\x01z\xe9", {"key 44 1", "key 44 2"}},
      {"", {}},
  };
  for (const auto& c : cases) {
    // Without this the lines of the earlier cases would still stand before this one's.
    door_.Clear();
    // The result is 1 even where characters are left out or the text is empty; only the null
    // pointer below is refused.
    EXPECT_EQ(text(c.text.c_str()), 1) << c.text;
    EXPECT_EQ(door_.Journal(), c.keys) << c.text;
  }
  door_.Clear();
  EXPECT_EQ(text(nullptr), -1);
  EXPECT_TRUE(door_.Journal().empty());
}

TEST_F(DriverEntryTest, VirtualKeysTranslateToEventCodesAndUnknownOnesToZero) {
  const auto to_code = Entry<dd32::ToCodeFn>(dd32::kToCodeExport);
  // Event codes follow the key positions, not the characters: '0' sits after '9' on the digit row,
  // hence 11 and 10. The last three have no code and give 0, which the key entry refuses.
  const std::pair<int, int> cases[] = {{'A', 30},  {'Z', 44},   {'0', 11},  {'9', 10},  {0x70, 59},
                                       {0x7B, 88}, {0x0D, 28},  {0x1B, 1},  {0x25, 105}, {0xA1, 54},
                                       {0x60, 82}, {0xDE, 40},  {0x5E, 0}, {0x07, 0},  {0xFF, 0}};
  for (const auto& [virtual_key, code] : cases) EXPECT_EQ(to_code(virtual_key), code) << virtual_key;
}

// Each initialising call opens the backend afresh: the recording one starts
// an empty journal.
TEST_F(DriverEntryTest, InitialisingAgainReopensTheBackend) {
  // Puts a line in the journal first, so that finding it empty after the second initialising call
  // shows that the call cleared it.
  EXPECT_EQ(Entry<dd32::WheelFn>(dd32::kWheelExport)(dd32::kWheelForward), 1);
  ASSERT_EQ(door_.Journal(), Lines{"whl 1"});
  EXPECT_EQ(Entry<dd32::ButtonFn>(dd32::kButtonExport)(dd32::kButtonInitialise), dd32::kInjecting);
  EXPECT_TRUE(door_.Journal().empty());
  EXPECT_EQ(door_.Backend(), "recording");
}

}  // namespace
