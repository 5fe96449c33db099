/*
 * Runs the same steps over an in-memory layout table and over XKB on a private Xvfb server, so
 * that both list, add, switch and refuse layouts alike. Each test begins with "us" as the only
 * layout. Activate changes the state, and Listing turns it into one string that shows the names,
 * their order and the current one.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/input/keyboard_layout_table.h"
#include "platform/input/xkb_keyboard_layouts.h"
#include "support/xvfb_server.h"

namespace {

namespace zp = Zephorama::platform;

// Joins the names with commas and stars the current one: us and jp with jp in use give "us,jp*".
std::string Listing(zp::KeyboardLayouts& layouts) {
  std::string text;
  for (const zp::KeyboardLayout& layout : layouts.List()) {
    text += (text.empty() ? "" : ",") + layout.name + (layout.current ? "*" : "");
  }
  return text;
}

// The same steps over each backend: the table must pass, XKB when Xvfb is
// installed.
class KeyboardLayoutsTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    // The table needs no server, so this case returns before the check for Xvfb.
    if (GetParam() == "table") {
      layouts_ = std::make_unique<zp::KeyboardLayoutTable>();
      return;
    }
    if (zeb_test::XvfbServer::ProgramPath().empty()) GTEST_SKIP() << "Xvfb is not installed";
    ASSERT_FALSE(server_.Start().empty());
    layouts_ = zp::XkbKeyboardLayouts::Open(server_.Display());
    ASSERT_NE(layouts_, nullptr);
  }

  // Declared before layouts_, so the connection closes before the server goes away.
  zeb_test::XvfbServer server_;
  std::unique_ptr<zp::KeyboardLayouts> layouts_;
};

TEST_P(KeyboardLayoutsTest, ListsAddsAndSwitchesLayouts) {
  EXPECT_EQ(Listing(*layouts_), "us*");
  EXPECT_EQ(layouts_->Activate("jp"), zp::LayoutChange::kDone);  // not installed: added, then used
  EXPECT_EQ(Listing(*layouts_), "us,jp*");
  EXPECT_EQ(layouts_->Activate("us"), zp::LayoutChange::kDone);
  EXPECT_EQ(Listing(*layouts_), "us*,jp");
  EXPECT_EQ(layouts_->Activate("jp"), zp::LayoutChange::kDone);  // installed: only switched to
  EXPECT_EQ(Listing(*layouts_), "us,jp*");
}

TEST_P(KeyboardLayoutsTest, RefusesNamesThatAreNoLayoutsAndAFifthLayout) {
  EXPECT_EQ(layouts_->Activate(""), zp::LayoutChange::kUnknownLayout);
  EXPECT_EQ(layouts_->Activate("us,jp"), zp::LayoutChange::kUnknownLayout);
  EXPECT_EQ(layouts_->Activate("../us"), zp::LayoutChange::kUnknownLayout);
  // With us these fill all four places XKB has for layouts. The fifth is refused without replacing
  // one, and ru stays current.
  for (const char* name : {"fr", "de", "ru"}) EXPECT_EQ(layouts_->Activate(name), zp::LayoutChange::kDone) << name;
  EXPECT_EQ(layouts_->Activate("jp"), zp::LayoutChange::kNoRoom);
  EXPECT_EQ(Listing(*layouts_), "us,fr,de,ru*");
}

INSTANTIATE_TEST_SUITE_P(Backends, KeyboardLayoutsTest, ::testing::Values("table", "xkb"));

TEST(XkbKeyboardLayoutsTest, ALayoutTheRulesDoNotKnowIsRefused) {
  if (zeb_test::XvfbServer::ProgramPath().empty()) GTEST_SKIP() << "Xvfb is not installed";
  zeb_test::XvfbServer server;
  ASSERT_FALSE(server.Start().empty());
  std::unique_ptr<zp::XkbKeyboardLayouts> layouts = zp::XkbKeyboardLayouts::Open(server.Display());
  ASSERT_NE(layouts, nullptr);
  // The name is well formed but unknown to the rules. Any refusal will do, as long as the layouts
  // stay as they were.
  EXPECT_NE(layouts->Activate("nosuchlayout"), zp::LayoutChange::kDone);
  EXPECT_EQ(Listing(*layouts), "us*");
}

}  // namespace
