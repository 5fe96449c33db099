#pragma once
// A core with recording fakes in a temporary system root: one game root, a
// sync-lock folder, and a real python3 stub as the configured script. The
// stub appends each parameter object it receives to "calls.jsonl" beside it,
// waits while a file "hold-<job>" exists (two minutes at most) and answers
// the code in "answer-<job>" (job = the object's "do": init, download,
// upload).
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "GSM_GS.pb.h"
#include "GameProxy/CGameXmlConfig.h"
#include "support/files.h"
#include "support/runtime_log_capture.h"
#include "support/temp_system_root.h"
#include "tests/src/core_fixture.h"
#include "tests/src/recording_fakes.h"

namespace core_test {

namespace fs = std::filesystem;
namespace nux = NUX::PROTOCOLS;

constexpr char kStubScript[] = R"(import json, os, sys, time
here = os.path.dirname(os.path.abspath(__file__))
params = json.loads(sys.stdin.read())
job = params.get("do", "")
with open(os.path.join(here, "calls.jsonl"), "a") as calls:
    calls.write(json.dumps(params) + "\n")
def read(name):
    path = os.path.join(here, name)
    return open(path).read().strip() if os.path.exists(path) else None
for _ in range(6000):
    if not os.path.exists(os.path.join(here, "hold-" + job)):
        break
    time.sleep(0.02)
code = read("answer-" + job)
if code is not None:
    with open(os.environ["ZEB_SCRIPT_RESULT"], "w") as result:
        result.write(code)
)";

constexpr char kMinimalGameXml[] =
    R"(<set><local><exe_name value="demo.exe" exit_code="3"/></local>)"
    R"(<extra_node><kill_proc_list><proc name="Helper.exe"/></kill_proc_list></extra_node></set>)";

class GameStartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The Game.xml record is process-wide; every test starts from its defaults.
    zg::CGameXmlConfig::Instance() = zg::CGameXmlConfig();
    fs::create_directories(games_);
    fs::create_directories(scripts_);
    fs::create_directories(sync_);
    zeb_test::WriteFile(scripts_ / "zeb_script.py", kStubScript);
  }
  void TearDown() override { server_.reset(); }

  // The log lines of this test only, in a log the whole process shares.
  zeb_test::RuntimeLogDelta own_lines_;

  zg::GSInitParam Param() {
    zg::GSInitParam param = IdleParam();
    param.game_roots = {games_.string() + "/"};
    param.python_script_path = scripts_.string();
    param.python_script = "zeb_script.py";
    param.logdir = (root_.path() / "logs" / "runtime").string();
    param.wait_video_timeout = 4000;
    return param;
  }
  void Init(zg::GSInitParam param) {
    zg::GameServerOptions options = fakes_.Options(clock_);
    options.env_prepare_timeout = env_timeout_;
    options.upload_personal_storage = nullptr;  // the script uploads
    server_ = std::make_unique<zg::GameServer>(std::move(options));
    std::int32_t code = 0;
    ASSERT_TRUE(server_->InitializeGS(&param, &code)) << code;
  }
  void Init() { Init(Param()); }

  // The game's adapter package folder with its Game.xml.
  fs::path MakeGame(std::int32_t id, const std::string& dir, const std::string& xml = kMinimalGameXml) {
    const fs::path folder = games_ / (std::to_string(id) + "-" + dir);
    fs::create_directories(folder);
    zeb_test::WriteFile(folder / "Game.xml", xml);
    return folder;
  }
  static nux::GSMStartGame Order(std::int32_t id = 5, const std::string& dir = "demo") {
    nux::GSMStartGame order;
    order.set_cid(77);
    order.set_game_id(id);
    order.set_game_dir(dir);
    order.set_input_device(nux::InputDevice(1));
    order.set_user_id("user-9");
    order.set_game_language("en");
    order.set_timezone("UTC+8");
    order.set_game_cfg_md5("cfgmd5");
    order.set_oss_cdn("https://cdn.example/x");
    order.set_max_player_num(2);
    return order;
  }
  static void AddArchive(nux::GSMStartGame& order, const std::string& zip_pass = "zip-SECRET-1") {
    auto* spec = order.mutable_archive_spec()->mutable_downloadspec();
    spec->set_md5("archmd5");
    spec->set_zippass(zip_pass);
    spec->set_down_cdn_url("https://cdn.example/archive.7z");
  }
  void Answer(const std::string& job, const std::string& code) {
    zeb_test::WriteFile(scripts_ / ("answer-" + job), code);
  }
  // The parameter objects the script received, in order.
  std::vector<nlohmann::json> Calls() const {
    std::vector<nlohmann::json> calls;
    const fs::path path = scripts_ / "calls.jsonl";
    if (!fs::exists(path)) return calls;
    std::istringstream lines(zeb_test::ReadFile(path));
    for (std::string line; std::getline(lines, line);) {
      if (!line.empty()) calls.push_back(nlohmann::json::parse(line));
    }
    return calls;
  }

  zeb_test::TempSystemRoot root_{"zeb-gamestart"};
  fs::path games_ = root_.path() / "games";
  fs::path scripts_ = root_.path() / "scripts";
  fs::path sync_ = root_.path() / "sync";
  std::chrono::milliseconds env_timeout_ = std::chrono::seconds(30);
  zg::ManualClock clock_;
  Fakes fakes_;
  std::unique_ptr<zg::GameServer> server_;
};

}  // namespace core_test
