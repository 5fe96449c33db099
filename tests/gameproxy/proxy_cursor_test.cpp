// The proxy's cursor reports: started with the game, sent through the
// callback table with the game's draw mode, and on request.
#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>

#include "GameProxy/CFBCGameProxy.h"
#include "GameProxy/CGameProxy.h"
#include "GameProxy/CGameXmlConfig.h"
#include "GameProxy/FBCObjectEx/CGameCursor.h"
#include "platform/child_process.h"
#include "tests/doubles/scripted_cursor_source.h"
#include "tests/doubles/synthetic_desktop.h"
#include "platform/process_snapshot.h"
#include "protocol_common.pb.h"
#include "sdk_zeb_usb_map.pb.h"
#include "support/runtime_log_capture.h"
#include "support/temp_folder.h"
#include "support/wait_until.h"

namespace Zephorama::GAMESERVER {
namespace {

namespace fs = std::filesystem;
using Mouse = Q9::PROTOCOLS::DeviceStatusMouse;

// Pairs the draw mode number of the game's XML with the value both cursor reports must carry; 1,
// for example, is expected to arrive as CLOUD_DRAW.
struct DrawModeCase {
  std::int32_t xml_mode;
  Mouse::MouseDrawMode reported;
};

class ProxyCursorTest : public ::testing::TestWithParam<DrawModeCase> {
 protected:
  // Settles the game file, the XML configuration, the screen and the cursor source before any
  // proxy exists. The test body copies options_ into the proxy, so a later change to it would have
  // no effect.
  void SetUp() override {
    zeb_test::RuntimeLogPath();
    const fs::path folder = root_.path() / "Games";
    fs::create_directories(folder);
    // The monitor watches the game by name: one of this test process's own.
    const std::string name = "testgame" + std::to_string(Zephorama::platform::CurrentProcessId());
    const std::string game = (folder / name).string();
    fs::copy_file(ZEB_TEST_GAME_PATH, game);
    CGameXmlConfig& xml = CGameXmlConfig::Instance();
    // The configuration is a singleton that outlives one parameter's run, so it goes back to its
    // defaults before this case's values are set.
    xml = CGameXmlConfig();
    xml.exe_name = game;
    xml.kill_proc_list = {name};
    xml.mouse_draw_mode = GetParam().xml_mode;
    options_.game_roots = {folder.string() + "/"};
    options_.monitor_program = ZEB_GAME_PROCESS_MONITOR_PATH;
    // No display here: the grabber captures a synthetic screen.
    platform::SyntheticDesktop::Settings desktop;
    desktop.width = 160;
    desktop.height = 90;
    const std::shared_ptr<platform::SyntheticDesktop> screen = platform::SyntheticDesktop::Create(desktop);
    // The lambda holds the shared pointer by value, which keeps the screen alive for as long as
    // the options or a copy of them exist.
    options_.desktop_grab.open_duplication = [screen] { return screen->Duplicate(); };
    launch_.game_path = folder.string();
    source_->SetShape(5, {"left_ptr", {Frame()}, 0});
    // The state refers to shape 5, scripted just above; both reports are then expected to be
    // visible and to have the arrow style.
    source_->SetState({true, 960, 540, 5});
    CGameCursor::Instance().SetCursorSource(source_);
    CGameCursor::Instance().Reset();
  }
  void TearDown() override {
    // The process id comes from the implementation, so the kill has to precede the resets. The
    // null test covers a run that ended before the factory made a proxy.
    if (implementation_ && implementation_->GamePid() > 0) platform::KillProcessById(implementation_->GamePid());
    facade_.reset();
    implementation_.reset();
    // The cursor singleton outlives the fixture and must not keep this test's source.
    CGameCursor::Instance().SetCursorSource(nullptr);
  }
  static platform::CursorFrame Frame() {
    platform::CursorFrame frame;
    frame.width = frame.height = 2;
    // Two by two pixels of four bytes each make 16 bytes, all opaque white.
    frame.rgba.assign(16, 255);
    return frame;
  }
  // Returns a copy taken under the lock, since the poll thread may add a report while the test
  // looks.
  std::vector<Q9::PROTOCOLS::DeviceStatusInfo> Reports() {
    std::lock_guard<std::mutex> hold(lock_);
    return reports_;
  }

  zeb_test::TempFolder root_{"zeb-cursor-game"};
  CFBCGameProxy::Options options_;
  GameLaunchRecord launch_;
  std::shared_ptr<platform::ScriptedCursorSource> source_ = std::make_shared<platform::ScriptedCursorSource>();
  std::shared_ptr<CGameProxy> facade_;
  // Null until the facade calls the factory; kept here so the test can reach GamePid and
  // HandleGameExit directly.
  std::shared_ptr<CFBCGameProxy> implementation_;
  std::mutex lock_;
  std::vector<Q9::PROTOCOLS::DeviceStatusInfo> reports_;
};

TEST_P(ProxyCursorTest, ReportsCarryTheGamesDrawMode) {
  facade_ = std::make_shared<CGameProxy>([this](std::int32_t) {
    implementation_ = std::make_shared<CFBCGameProxy>(options_);
    return implementation_;
  });
  GameProxyCfg cfg;
  cfg.grab_mode = kGrabModeDesktopDuplication;
  GameProxyCallbacks callbacks;
  callbacks.device_status_info = [this](Q9::PROTOCOLS::DeviceStatusInfo& info) {
    std::lock_guard<std::mutex> hold(lock_);
    reports_.push_back(info);
  };
  ASSERT_TRUE(facade_->Initialize(cfg, callbacks, kCaptureModeFrameBuffer));
  ASSERT_TRUE(facade_->StartGame(launch_.game_xml_path, 0, "", launch_, ProxyStartOptions{}));
  // Waits for exactly one report. The cursor never changes, so a poll that repeated itself would
  // break this count or the next.
  ASSERT_TRUE(zeb_test::WaitUntil([&] { return Reports().size() == 1; })) << "the poll thread runs with the game";
  facade_->SyncGameCursor();
  const auto reports = Reports();
  // The second report is read without waiting: SyncGameCursor has to deliver it before it returns.
  ASSERT_EQ(reports.size(), 2u);
  for (const auto& report : reports) {
    EXPECT_TRUE(report.show_or_hide());
    EXPECT_EQ(report.status_mouse().mouse_draw_mode(), GetParam().reported);
    EXPECT_EQ(report.status_mouse().cursor_style(), Mouse::CURSOR_ARROW);
  }
  EXPECT_TRUE(implementation_->HandleGameExit());
  // Stop answers false when no poll thread is left to stop, which shows that HandleGameExit had
  // already ended it.
  EXPECT_FALSE(CGameCursor::Instance().Stop()) << "the game's exit stopped the poll thread";
}

INSTANTIATE_TEST_SUITE_P(DrawModes, ProxyCursorTest,
                         ::testing::Values(DrawModeCase{1, Mouse::CLOUD_DRAW},
                                           DrawModeCase{2, Mouse::CLIENT_DRAW_WITHOUT_LOCK},
                                           DrawModeCase{0, Mouse::CLIENT_DRAW}),
                         [](const auto& info) { return "mode_" + std::to_string(info.param.xml_mode); });

}  // namespace
}  // namespace Zephorama::GAMESERVER
