/*
 * Drives the process and window reporter through JSON configurations and checks the report texts
 * it hands back. The fixture feeds it a scripted process table and a scripted set of windows, so a
 * test changes what is "running" and waits for the matching report. Reports arrive through the
 * callback in the proxy configuration, possibly on a watch thread, and are therefore collected and
 * copied out under a lock. A configuration has to be accepted before a watch can start, so tests
 * set the JSON first and call StartMonitor second. The last test swaps both scripts for a real
 * child process and a real X display.
 */
#include "GameProxy/CProcessTimerPointReporter.h"

#include <gtest/gtest.h>
#include <json/json.h>

#include <chrono>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "platform/child_process.h"
#include "platform/input/x11_top_level_windows.h"
#include "process_table_script.h"
#include "support/runtime_log_capture.h"
#include "support/wait_until.h"
#include "support/xvfb_server.h"

namespace {

namespace zg = Zephorama::GAMESERVER;
namespace zp = Zephorama::platform;
using gameproxy_test::Process;
using namespace std::chrono_literals;

// Windows a test opens and closes; ids are handed out in order.
class ScriptedWindows : public zp::TopLevelWindows {
 public:
  // Shared by the test and whatever ScriptedWindows the reporter makes, so the test can open and
  // close windows after the reporter has taken its own object. Both sides hold the lock while
  // touching it.
  struct State {
    std::mutex lock;
    std::map<std::uint64_t, std::pair<std::string, std::string>> windows;  // id -> class, title
    int checks = 0;
  };
  explicit ScriptedWindows(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::optional<std::uint64_t> Find(const std::string& window_class, const std::string& title) override {
    std::lock_guard<std::mutex> guard(state_->lock);
    ++state_->checks;
    // Class and title must both match exactly. The map is walked in id order, so of two windows
    // with the same names the lower id is found.
    for (const auto& [id, names] : state_->windows) {
      if (names.first == window_class && names.second == title) return id;
    }
    return std::nullopt;
  }
  // Goes by id alone: a window erased from the map and added again under a new id counts as
  // closed.
  bool Exists(std::uint64_t window) override {
    std::lock_guard<std::mutex> guard(state_->lock);
    return state_->windows.count(window) != 0;
  }

 private:
  std::shared_ptr<State> state_;
};

// One report, with its values checked to be JSON strings.
struct Report {
  // Flags and the time are kept as text because the report quotes them too, for example "1" and
  // "1700000000".
  std::string process, window_class, window_name, main, created, process_report, time;
};

// Uses EXPECT, since gtest's ASSERT macros cannot be used in a function that returns a value. An
// absent key reads as a null value, so it fails the string check by name and then comes back as an
// empty string.
Report ParseReport(const std::string& text) {
  Json::Value root;
  std::istringstream stream(text);
  std::string errors;
  EXPECT_TRUE(Json::parseFromStream(Json::CharReaderBuilder(), stream, &root, &errors)) << text;
  for (const char* key : {"process", "wndClass", "wndName", "main", "isCreate", "proc_report", "time"}) {
    EXPECT_TRUE(root[key].isString()) << key;
  }
  return {root["process"].asString(),  root["wndClass"].asString(),    root["wndName"].asString(),
          root["main"].asString(),     root["isCreate"].asString(), root["proc_report"].asString(),
          root["time"].asString()};
}

class ProcessReporterTest : public ::testing::Test {
 protected:
  ProcessReporterTest() {
    window_state_ = std::make_shared<ScriptedWindows::State>();
    zg::CProcessTimerPointReporter::Options options;
    // At a 10 ms pace a changed table is noticed quickly, and a 100 ms sleep is long enough to
    // show that a watch has ended.
    options.monitor = {table_.Reader(), 10ms};
    // The lambda holds its own reference to the state, so each object it makes looks at the same
    // windows the test edits.
    options.windows = [state = window_state_] { return std::make_unique<ScriptedWindows>(state); };
    reporter_ = std::make_unique<zg::CProcessTimerPointReporter>(options);
    config_.report_process = [this](const std::string& report) {
      std::lock_guard<std::mutex> guard(lock_);
      reports_.push_back(report);
    };
  }

  // Returns a copy, so a test can index and parse it while the watch goes on appending.
  std::vector<std::string> Reports() {
    std::lock_guard<std::mutex> guard(lock_);
    return reports_;
  }
  // Is satisfied by more reports than asked for; a test that needs an exact number checks the size
  // separately.
  bool WaitReports(std::size_t count, std::chrono::milliseconds limit = 5s) {
    return zeb_test::WaitUntil([&] { return Reports().size() >= count; }, limit);
  }
  void LetItLook() {
    const int reads = table_.Reads();
    ASSERT_TRUE(zeb_test::WaitUntil([&] { return table_.Reads() >= reads + 2; }));
  }

  // Declared ahead of the reporter, and so destroyed after it, because the reader given to the
  // monitor points into this table.
  gameproxy_test::ScriptedProcessTable table_;
  std::shared_ptr<ScriptedWindows::State> window_state_;
  std::unique_ptr<zg::CProcessTimerPointReporter> reporter_;
  zg::GameProxyCfg config_;
  std::mutex lock_;
  std::vector<std::string> reports_;
};

TEST_F(ProcessReporterTest, ConfigurationValuesAreReadClampedAndConverted) {
  struct Case {
    std::string json;
    std::int32_t period_ms;
    std::int32_t watch_ms;
  };
  // The rows run in order on one reporter, so a row without a usable frequency shows the period
  // left by an earlier one. A frequency of 200 is raised to 1000 ms. Minutes become milliseconds:
  // "2" gives 120000, while 0, text or no value gives 720 minutes, 43200000. A negative value
  // becomes one minute. The upper limit is 35791 minutes, 2147460000 ms, since one minute more
  // would overflow 32 bits.
  const Case cases[] = {
      {"{}", 3000, 43200000},
      {R"({"frequency":200,"stopminutes":0})", 1000, 43200000},
      {R"({"frequency":"5000","stopminutes":"2"})", 5000, 120000},
      {R"({"stopminutes":"abc","frequency":null})", 5000, 43200000},  // the period kept from before
      {R"({"stopminutes":-5})", 5000, 60000},
      {R"({"stopminutes":99999999})", 5000, 35791 * 60000},
      {R"({"stopminutes":"99999999999999999999"})", 5000, 35791 * 60000},
      {R"({"stopminutes":1e300,"frequency":-1e300})", 1000, 35791 * 60000},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(reporter_->SetProcessJsonString(c.json)) << c.json;
    EXPECT_EQ(reporter_->CheckPeriodMs(), c.period_ms) << c.json;
    EXPECT_EQ(reporter_->WatchTimeMs(), c.watch_ms) << c.json;
  }
}

TEST_F(ProcessReporterTest, WatchListsTakeNamesInLowerCaseAndEndChecksOnlyWhenAllowed) {
  // Flags are accepted as numbers and as strings, so "main":"1" and "main":1 mean the same. Only
  // process names are lowered; window classes and titles keep their case.
  ASSERT_TRUE(reporter_->SetProcessJsonString(
      R"({"proc":[{"name":"Game.EXE","endcheck":1,"main":"1"},{"name":"helper"}],
          "wnd":[{"process":"p"},{"class":"C"},{"title":"T","main":1,"endcheck":1}]})"));
  const std::vector<zg::ProcessWatchEntry> procs = reporter_->ProcessWatchList();
  ASSERT_EQ(procs.size(), 2u);
  EXPECT_EQ(procs[0].name, "game.exe");
  EXPECT_TRUE(procs[0].main);
  EXPECT_FALSE(procs[0].end_check);  // skipEndcheck absent: end checks are ignored
  const std::vector<zg::WindowWatchEntry> windows = reporter_->WindowWatchList();
  ASSERT_EQ(windows.size(), 2u);  // the entry with neither class nor title is dropped
  EXPECT_EQ(windows[0].window_class, "C");
  EXPECT_EQ(windows[1].title, "T");
  EXPECT_FALSE(windows[1].end_check);
  ASSERT_TRUE(reporter_->SetProcessJsonString(R"({"skipEndcheck":"0","proc":[{"name":"a","endcheck":"1"}]})"));
  EXPECT_TRUE(reporter_->ProcessWatchList().at(0).end_check);
}

TEST_F(ProcessReporterTest, BadConfigurationsAreRefusedAndNoWatchStarts) {
  const zeb_test::RuntimeLogDelta log;
  for (const char* text : {"not json", "[1,2]", "{\"proc\":"}) {
    // A new reporter for each text, so that no configuration accepted earlier could let
    // StartMonitor succeed.
    zg::CProcessTimerPointReporter fresh;
    EXPECT_FALSE(fresh.SetProcessJsonString(text)) << text;
    EXPECT_FALSE(fresh.StartMonitor(config_)) << text;
    EXPECT_FALSE(fresh.Watching());
  }
  EXPECT_EQ(log.Of("[CProcessStartupPreporter::SetProcessJsonString] Parse json failed.:not json"), 1u);
  EXPECT_EQ(log.Of("[CProcessStartupPreporter::StartMonitor] init json FAILED :[1,2]"), 1u);
  ASSERT_TRUE(reporter_->SetProcessJsonString(R"({"wnd":[{"class":"C"}]})"));
  // Returns true although nothing is watched, so the return value alone does not tell whether a
  // watch runs.
  EXPECT_TRUE(reporter_->StartMonitor(config_));
  EXPECT_FALSE(reporter_->Watching());  // no processes: no window watch either
  EXPECT_EQ(log.Of("[CProcessStartupPreporter::StartMonitor] proc is empty json:"), 1u);
}

TEST_F(ProcessReporterTest, ReportTextKeepsItsLayoutAndEscapesItsValues) {
  // The three flags are main, created and process report, in that order, and come out as "1", "0"
  // and "1". The whole text is compared, line breaks included.
  zg::ProcessReportFields fields{"a\"b\\c", "Cls", "Tit\nle", true, false, true, 1700000000};
  EXPECT_EQ(zg::CProcessTimerPointReporter::ReportText(fields),
            "{\n\"process\":\"a\\\"b\\\\c\",\n\"wndClass\":\"Cls\",\n\"wndName\":\"Tit\\nle\",\n\"main\":\"1\",\n"
            "\"isCreate\":\"0\",\n\"proc_report\":\"1\",\n\"time\":\"1700000000\"\n}");
}

TEST_F(ProcessReporterTest, ProcessesFromTheStartSnapshotAreRecordedButReportedOnlyWhenAsked) {
  ASSERT_TRUE(reporter_->SetProcessJsonString(
      R"({"proc":[{"name":"game.exe","main":1},{"name":"helper"}]})"));
  table_.Set({Process(7, "Game.exe"), Process(8, "other")});
  ASSERT_TRUE(reporter_->StartMonitor(config_));
  // Needs no wait: the monitor tells its snapshot on the calling thread before the start returns.
  EXPECT_TRUE(Reports().empty());
  // Process 7 disappears and 9 appears in one change; the end is reported before the start. The
  // end can be reported only because the snapshot recorded process 7.
  table_.Set({Process(8, "other"), Process(9, "helper")});
  ASSERT_TRUE(WaitReports(2));
  const std::int64_t now = std::time(nullptr);
  const Report ended = ParseReport(Reports()[0]);
  EXPECT_EQ(ended.process, "game.exe");
  EXPECT_EQ(ended.main, "1");
  EXPECT_EQ(ended.created, "0");
  EXPECT_EQ(ended.process_report, "1");
  EXPECT_NEAR(std::stoll(ended.time), now, 5);
  const Report started = ParseReport(Reports()[1]);
  EXPECT_EQ(started.process, "helper");
  EXPECT_EQ(started.created, "1");
  EXPECT_EQ(started.main, "0");
  // The same process told twice is reported once.
  bool stop = true;
  // The flag goes in as true to show that the call itself clears it, and the name in capitals
  // shows that case does not matter.
  reporter_->ProcessNotify(9, "HELPER", true, false, stop);
  EXPECT_FALSE(stop);
  EXPECT_EQ(Reports().size(), 2u);

  ASSERT_TRUE(reporter_->SetProcessJsonString(R"({"checkstartup":1,"proc":[{"name":"helper"}]})"));
  ASSERT_TRUE(reporter_->StartMonitor(config_));
  // Process 9 is reported again because checkstartup asks for the snapshot, even though the first
  // watch had already reported it. Its time is "0" instead of the clock.
  ASSERT_EQ(Reports().size(), 3u);
  EXPECT_EQ(ParseReport(Reports()[2]).time, "0");
}

TEST_F(ProcessReporterTest, AWatchedProcessWithTheEndCheckEndsTheProcessWatch) {
  ASSERT_TRUE(reporter_->SetProcessJsonString(
      R"({"skipEndcheck":0,"proc":[{"name":"launcher","endcheck":1},{"name":"game"}]})"));
  ASSERT_TRUE(reporter_->StartMonitor(config_));
  // The table was empty at the start, so this is a new process. Its start, not its end, is what
  // stops the watch.
  table_.Set({Process(5, "launcher")});
  ASSERT_TRUE(WaitReports(1));
  const int reads = table_.Reads();
  table_.Set({Process(5, "launcher"), Process(6, "game")});
  std::this_thread::sleep_for(100ms);  // ten turns of the watch, had it gone on
  EXPECT_EQ(table_.Reads(), reads);
  EXPECT_EQ(Reports().size(), 1u);
}

TEST_F(ProcessReporterTest, WindowsAreReportedWhenFoundAndOneClosedWindowPerCheck) {
  // The process entry "x" never runs; it is there because an empty process list would keep the
  // window watch from starting.
  ASSERT_TRUE(reporter_->SetProcessJsonString(
      R"({"frequency":1000,"proc":[{"name":"x"}],"wnd":[{"class":"A","title":"a","process":"pa"},
                                        {"class":"B","title":"b","process":"pb","main":1}]})"));
  {
    std::lock_guard<std::mutex> guard(window_state_->lock);
    window_state_->windows = {{101, {"A", "a"}}, {102, {"B", "b"}}};
  }
  ASSERT_TRUE(reporter_->StartMonitor(config_));
  ASSERT_TRUE(WaitReports(2));
  const Report first = ParseReport(Reports()[0]);
  EXPECT_EQ(first.process, "pa");
  EXPECT_EQ(first.window_class, "A");
  EXPECT_EQ(first.window_name, "a");
  EXPECT_EQ(first.created, "1");
  // "0" marks a window report. Its process name is copied from the configuration entry, with no
  // such process in the table.
  EXPECT_EQ(first.process_report, "0");
  EXPECT_EQ(ParseReport(Reports()[1]).main, "1");
  {
    std::lock_guard<std::mutex> guard(window_state_->lock);
    window_state_->windows.clear();
  }
  // Checks run a second apart (the shortest period); each reports one of
  // the two closed windows.
  ASSERT_TRUE(WaitReports(3, 3s));
  // The second closed window has to wait for the next check, about a second later, so exactly
  // three reports are there now.
  EXPECT_EQ(Reports().size(), 3u);
  EXPECT_EQ(ParseReport(Reports()[2]).window_class, "A");
  ASSERT_TRUE(WaitReports(4, 3s));
  EXPECT_EQ(ParseReport(Reports()[3]).window_class, "B");
  EXPECT_EQ(ParseReport(Reports()[3]).created, "0");
}

// The real thing: a game of ours with a window on Xvfb, its process seen in
// /proc and its window on the display.
TEST(ProcessReporterXvfbTest, AGameProcessAndItsWindowAreReportedFromStartToEnd) {
  if (zeb_test::XvfbServer::ProgramPath().empty()) GTEST_SKIP() << "Xvfb is not installed";
  zeb_test::XvfbServer xvfb;
  ASSERT_FALSE(xvfb.Start().empty());
  // Carries this test's process id, so that other programs in the real process table do not match.
  const std::string name = "zebrep-" + std::to_string(zp::CurrentProcessId());
  zg::CProcessTimerPointReporter::Options options;
  options.monitor = {{}, 100ms};
  const std::string display = xvfb.Display();
  options.windows = [display]() -> std::unique_ptr<zp::TopLevelWindows> {
    return zp::X11TopLevelWindows::Open(display);
  };
  zg::CProcessTimerPointReporter reporter(options);
  std::mutex lock;
  std::vector<Report> reports;
  zg::GameProxyCfg config;
  config.report_process = [&](const std::string& text) {
    std::lock_guard<std::mutex> guard(lock);
    reports.push_back(ParseReport(text));
  };
  // Searches all reports instead of using positions, so the order between process and window
  // reports does not matter. An empty class selects a process report.
  auto has = [&](const std::string& process, const std::string& window_class, const std::string& created) {
    std::lock_guard<std::mutex> guard(lock);
    for (const Report& r : reports) {
      if (r.process == process && r.window_class == window_class && r.created == created) return true;
    }
    return false;
  };
  // The quote just before each closing parenthesis belongs to the JSON, so the name lands inside a
  // quoted string. It holds only letters, digits and a hyphen and needs no escaping.
  ASSERT_TRUE(reporter.SetProcessJsonString(
      R"({"frequency":1000,"proc":[{"name":")" + name + R"(","main":1}],"wnd":[{"class":"ZebTestGame","title":")" + name +
      R"(","process":"game"}]})"));
  ASSERT_TRUE(reporter.StartMonitor(config));
  zp::ChildSpawnRequest request;
  request.program = ZEB_TEST_GAME_PATH;
  request.arguments = {name, "--display=" + display, "--title=" + name, "--run-ms=20000"};
  zp::ChildProcess game = zp::ChildProcess::Spawn(request);
  ASSERT_TRUE(game.Valid());
  EXPECT_TRUE(zeb_test::WaitUntil([&] { return has(name, "", "1"); }));
  EXPECT_TRUE(zeb_test::WaitUntil([&] { return has("game", "ZebTestGame", "1"); }));
  game.RequestEnd();
  ASSERT_TRUE(game.WaitExit(zeb_test::kPatience));
  EXPECT_TRUE(zeb_test::WaitUntil([&] { return has(name, "", "0"); }));
  EXPECT_TRUE(zeb_test::WaitUntil([&] { return has("game", "ZebTestGame", "0"); }));
}

}  // namespace
