// The key filter: combinations from the file, folding of left and right
// keys, taps, the built-in list when the file is missing or unreadable.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "GameProxy/KeyFilter.h"
#include "input_test_support.h"
#include "support/runtime_log_capture.h"
#include "support/temp_file.h"

namespace {

namespace zg = Zephorama::GAMESERVER;

// The state codes come from the filter class itself, so the cases below follow it if their numbers
// change.
constexpr int kPress = zg::KeyFilter::kStatePress;
constexpr int kRelease = zg::KeyFilter::kStateRelease;
constexpr int kUntoggled = zg::KeyFilter::kStateUntoggledTap;
constexpr int kToggled = zg::KeyFilter::kStateToggledTap;
// Windows virtual key codes in decimal: 164 and 165 are the two sided Alt keys, 18 the Alt without
// a side that both fold to.
constexpr int kLeftAlt = 164, kRightAlt = 165, kAlt = 18, kF4 = 115, kTab = 9, kCtrl = 17, kEsc = 27;
constexpr int kLeftWin = 91, kRightWin = 92, kA = 65;

struct Step {
  int key;
  int state;
};

// The steps must not be empty, because the verdict is read from the last one.
struct FilterCase {
  const char* name;
  std::vector<Step> steps;   // every step but the last must pass
  bool last_passes;
};

// Plays the steps as a caller of the filter would and returns one verdict per step.
std::vector<bool> Run(zg::KeyFilter& filter, const std::vector<Step>& steps) {
  std::vector<bool> passed;
  for (const Step& step : steps) {
    passed.push_back(filter.Check(step.key, step.state));
    // Letting go of a key is the caller's part. In Alt down, Alt up, F4 down, the passed Alt
    // release leads to ReleaseKey(164), so F4 finds no Alt held. A swallowed step releases
    // nothing.
    if (passed.back() && step.state != kPress) filter.ReleaseKey(step.key);
  }
  return passed;
}

void ExpectCase(zg::KeyFilter& filter, const FilterCase& c) {
  // Cases share one filter, and an Alt left held by one case would swallow the F4 of the next.
  filter.Reset();
  const std::vector<bool> passed = Run(filter, c.steps);
  for (std::size_t i = 0; i + 1 < passed.size(); ++i) EXPECT_TRUE(passed[i]) << c.name << " step " << i;
  EXPECT_EQ(passed.back(), c.last_passes) << c.name;
}

TEST(KeyFilterTest, AltF4FromTheFileIsSwallowedWhicheverWayItComes) {
  const zeb_test::TempFile file(input_test::FilterFile({{"164", "115"}}));
  zg::KeyFilter filter;
  ASSERT_TRUE(filter.Load(file.Path()));
  // In the fourth case the swallowed key is Alt, since the press that completes the combination is
  // the one refused, in either order. A release of F4 passes even while Alt is held.
  const FilterCase cases[] = {
      {"left Alt then F4", {{kLeftAlt, kPress}, {kF4, kPress}}, false},
      {"right Alt folds to Alt", {{kRightAlt, kPress}, {kF4, kPress}}, false},
      {"generic Alt", {{kAlt, kPress}, {kF4, kPress}}, false},
      {"F4 held, then Alt", {{kF4, kPress}, {kLeftAlt, kPress}}, false},
      // A bypass attempt: F4 sent as a toggle tap while Alt is held.
      {"F4 as a toggled tap", {{kLeftAlt, kPress}, {kF4, kToggled}}, false},
      {"F4 as an untoggled tap", {{kLeftAlt, kPress}, {kF4, kUntoggled}}, false},
      {"F4 alone", {{kF4, kPress}}, true},
      {"Alt released before F4", {{kLeftAlt, kPress}, {kLeftAlt, kRelease}, {kF4, kPress}}, true},
      {"release of F4 passes", {{kLeftAlt, kPress}, {kF4, kRelease}}, true},
      {"Alt+Tab is not in the file", {{kLeftAlt, kPress}, {kTab, kPress}}, true},
  };
  for (const FilterCase& c : cases) ExpectCase(filter, c);
}

TEST(KeyFilterTest, SwallowedPressIsLoggedWithTheCombinationsKeyNames) {
  const zeb_test::TempFile file(input_test::FilterFile({{"164", "115"}}));
  zg::KeyFilter filter;
  ASSERT_TRUE(filter.Load(file.Path()));
  const zeb_test::RuntimeLogDelta log;
  ASSERT_TRUE(filter.Check(kLeftAlt, kPress));
  EXPECT_FALSE(filter.Check(kF4, kPress));
  // The file says 164, but the line says Alt: the name is that of the folded key.
  EXPECT_EQ(log.Of("[FILTER-OP] Skip when down:Alt+F4"), 1u);
}

TEST(KeyFilterTest, ResetForgetsHeldKeysAndSwallowedKeyIsNotHeld) {
  const zeb_test::TempFile file(input_test::FilterFile({{"164", "115"}}));
  zg::KeyFilter filter;
  ASSERT_TRUE(filter.Load(file.Path()));
  ASSERT_TRUE(filter.Check(kLeftAlt, kPress));
  filter.Reset();
  EXPECT_TRUE(filter.Check(kF4, kPress)) << "Alt must be pressed again after a reset";
  // F4 has just passed and counts as held, so without this reset the next Alt press would complete
  // Alt+F4 and be refused.
  filter.Reset();
  ASSERT_TRUE(filter.Check(kLeftAlt, kPress));
  EXPECT_FALSE(filter.Check(kF4, kPress));
  filter.ReleaseKey(kLeftAlt);
  EXPECT_TRUE(filter.Check(kA, kPress));
  // Had the refused F4 been recorded as held, this Alt press would complete the combination and
  // fail.
  EXPECT_TRUE(filter.Check(kLeftAlt, kPress)) << "the swallowed F4 is not held down";
}

TEST(KeyFilterTest, KeysWithoutValueAreSkippedAndEmptyItemsNeverMatch) {
  const zeb_test::TempFile file(input_test::FilterFile({{"", "17", "abc", "65"}, {""}, {}}));
  zg::KeyFilter filter;
  ASSERT_TRUE(filter.Load(file.Path()));
  // The empty value and "abc" drop out of the first item, leaving 17 and 65. Items without keys
  // stay in the list as empty combinations.
  const std::vector<std::vector<std::int32_t>> expected{{kCtrl, kA}, {}, {}};
  EXPECT_EQ(filter.Combinations(), expected);
  EXPECT_TRUE(filter.Check(kCtrl, kPress));
  EXPECT_FALSE(filter.Check(kA, kPress));
  filter.Reset();
  // An empty combination has no key left to wait for, so a plain "all its keys are held" test
  // would swallow every press, this one included.
  EXPECT_TRUE(filter.Check(kEsc, kPress));
}

TEST(KeyFilterTest, FileWithoutItemsLetsEveryKeyThrough) {
  const zeb_test::TempFile file(input_test::FilterFile({}));
  zg::KeyFilter filter;
  // A readable file without items is a success, and its empty list replaces the built-in one.
  ASSERT_TRUE(filter.Load(file.Path()));
  EXPECT_TRUE(filter.Combinations().empty());
  ExpectCase(filter, {"Alt+F4 allowed by the file", {{kLeftAlt, kPress}, {kF4, kPress}}, true});
}

// Without a readable file the system combinations stay blocked.
TEST(KeyFilterTest, MissingOrBrokenFileKeepsTheBuiltInCombinations) {
  // This one is cut off before its elements close, while the next is well formed with the wrong
  // root; both count as unreadable.
  const zeb_test::TempFile broken("<input_filter><key_filter><filter_item>");
  const zeb_test::TempFile wrong_root("<other/>");
  const std::pair<std::string, const char*> files[] = {
      {"/nonexistent/config/keycode_filter.xml", "[CFBCGameProxy::KB FILTER] cann't found  fbc_key_filte.xml"},
      {broken.Path(), "[CFBCGameProxy::KB FILTER] unreadable filter file"},
      {wrong_root.Path(), "[CFBCGameProxy::KB FILTER] unreadable filter file"},
  };
  for (const auto& [path, error] : files) {
    zg::KeyFilter filter;
    // A filter that allowed everything before must not stay open.
    const zeb_test::TempFile open_file(input_test::FilterFile({}));
    ASSERT_TRUE(filter.Load(open_file.Path()));
    // Taken after the good load, so that just the failing load's message is counted.
    const zeb_test::RuntimeLogDelta log;
    EXPECT_FALSE(filter.Load(path)) << path;
    EXPECT_EQ(log.Of(error), 1u) << path;
    // 162 is left Ctrl, which folds to Ctrl. Each Super key is a combination of its own, so a
    // single press is refused, while F4 after a held A passes.
    const FilterCase cases[] = {
        {"Alt+F4", {{kLeftAlt, kPress}, {kF4, kPress}}, false},
        {"Alt+Tab", {{kRightAlt, kPress}, {kTab, kPress}}, false},
        {"Ctrl+Esc", {{162, kPress}, {kEsc, kPress}}, false},
        {"left Super", {{kLeftWin, kPress}}, false},
        {"right Super", {{kRightWin, kPress}}, false},
        {"plain keys", {{kA, kPress}, {kF4, kPress}}, true},
    };
    for (const FilterCase& c : cases) ExpectCase(filter, c);
  }
}

TEST(KeyFilterTest, KeysOutsideTheTablePassAndChangeNothing) {
  // No file is loaded here, so the filter works with its built-in list from the start.
  zg::KeyFilter filter;
  // -1 and 256 lie just outside the key codes 0 to 255.
  EXPECT_TRUE(filter.Check(-1, kPress));
  EXPECT_TRUE(filter.Check(256, kPress));
  filter.ReleaseKey(1000);
  // The case starts with a reset, so it shows that the combinations survived, not which keys were
  // held.
  ExpectCase(filter, {"Alt+F4 still swallowed", {{kLeftAlt, kPress}, {kF4, kPress}}, false});
}

}  // namespace
