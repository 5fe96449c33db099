// The script runner with real python3 scripts, and the parameter objects.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include <boost/property_tree/json_parser.hpp>

#include "entry_support.h"
#include "main/ScriptParams.h"
#include "main/ScriptRunner.h"
#include "test_support.h"

namespace zg = Zephorama::GAMESERVER;
using namespace zeb_test;
using namespace std::chrono_literals;

namespace {

// The system's python3 folder, else that of the python3 PATH finds; with a
// trailing '/'.
std::string PythonFolder() {
  if (::access("/usr/bin/python3", X_OK) == 0) return "/usr/bin/";
  // getenv gives null when PATH is unset, and a string must not be built from null, so an empty
  // text takes its place.
  std::istringstream path(std::getenv("PATH") != nullptr ? std::getenv("PATH") : "");
  std::string folder;
  while (std::getline(path, folder, ':')) {
    // An empty PATH entry would turn into "/python3" at the root, so it is skipped.
    if (!folder.empty() && ::access((folder + "/python3").c_str(), X_OK) == 0) return folder + "/";
  }
  // With no interpreter found the usual folder is still returned, and the failure then shows up in
  // the tests that run a script.
  return "/usr/bin/";
}

// Reads and writes raw bytes, so that received.bin can be compared byte for byte with what was
// sent. The files go beside the script, which is the fixture's folder.
const char kEchoScript[] = R"PY(import os, sys
data = sys.stdin.buffer.read()
here = os.path.dirname(os.path.abspath(__file__))
with open(os.path.join(here, "received.bin"), "wb") as f:
    f.write(data)
with open(os.path.join(here, "argv.txt"), "w") as f:
    f.write("\n".join(sys.argv))
)PY";

// {"code": N, "via": "file" | "exit" | "empty" | "junk" | "signal"}
const char kResultScript[] = R"PY(import json, os, sys
p = json.load(sys.stdin)
code = int(p["code"])
result = os.environ["ZEB_SCRIPT_RESULT"]
if p["via"] == "file":
    with open(result, "w") as f:
        f.write("%d\n" % code)
    sys.exit(0)
if p["via"] == "junk":
    with open(result, "w") as f:
        f.write("not a number")
if p["via"] == "signal":
    os.kill(os.getpid(), 9)
sys.exit(code)
)PY";

// Starts a grandchild, notes both process ids and sleeps.
const char kSlowScript[] = R"PY(import os, subprocess, sys, time
here = os.path.dirname(os.path.abspath(__file__))
child = subprocess.Popen([sys.executable, "-c", "import time; time.sleep(120)"])
with open(os.path.join(here, "pids.tmp"), "w") as f:
    f.write("%d %d" % (os.getpid(), child.pid))
os.rename(os.path.join(here, "pids.tmp"), os.path.join(here, "pids.txt"))
time.sleep(120)
)PY";

// gtest builds a new fixture for each test, so every test writes its scripts to its own folder_
// and finds their output files there.
class ScriptRunner : public ::testing::Test {
 protected:
  ScriptRunner() : folder_("scripts") {
    WriteFile(folder_ / "echo.py", kEchoScript);
    WriteFile(folder_ / "result.py", kResultScript);
    WriteFile(folder_ / "slow.py", kSlowScript);
  }

  // The return value tells how the run itself went, while the script's own result arrives in code.
  // The default limit of 0ms does not end a script at once: the tests that use it run to
  // completion.
  std::int32_t Run(const std::string& script, const std::string& params, std::int32_t& code,
                   std::chrono::milliseconds timeout = 0ms,
                   const std::string& python = PythonFolder()) {
    return zg::run_bat(python, folder_.path().string() + "/", script, params, code, timeout);
  }

  TempFolder folder_;
};

// via picks the branch that result.py takes, code is the number it is given, and expected is what
// the runner must report.
struct ResultCase {
  const char* via;
  int code;
  std::int32_t expected;
};

// In the "file" rows the script exits with 0, so a code such as -999 can have come from the result
// file alone. "exit" and "empty" write no file and "junk" writes one that is no number, so there
// the exit status counts. A script killed by signal 9 is reported as 128 + 9 = 137.
TEST_F(ScriptRunner, ResultCodeFromFileOrExitStatus) {
  std::vector<ResultCase> cases = {{"file", 0, 0},     {"file", -999, -999}, {"file", 1, 1},
                                   {"file", 2, 2},     {"exit", 0, 0},       {"exit", 1, 1},
                                   {"exit", 2, 2},     {"empty", 5, 5},      {"junk", 4, 4},
                                   {"signal", 0, 137}};
  // These codes do not fit an exit status, which keeps 8 bits: 3001 would arrive as 185. They must
  // travel through the file.
  for (int code = 3001; code <= 3016; ++code) cases.push_back({"file", code, code});
  for (const ResultCase& test : cases) {
    // The code is sent as a quoted string, which the script turns into a number with int().
    const std::string params = std::string("{\"code\": \"") + std::to_string(test.code) +
                               "\", \"via\": \"" + test.via + "\"}";
    // No row expects 12345, so a code that was never written would show.
    std::int32_t code = 12345;
    ASSERT_EQ(Run("result.py", params, code), zg::kRunBatDone) << test.via << " " << test.code;
    EXPECT_EQ(code, test.expected) << test.via << " " << test.code;
  }
}

TEST_F(ScriptRunner, ParametersArriveUnchangedOnStandardInputAndSecretsAreMaskedInTheLog) {
  zg::ArchiveUploadArgs args;
  args.zeb_id = 77;
  // Quotes and apostrophes in these values would be damaged by careless shell quoting, so they
  // test that the text reaches the script untouched.
  args.user_id = "O'Brien \"Bob\"";
  args.game_path = "/games/it's here";
  args.archive_password = "zip'pa\"ss";
  args.archive_token = "token-value";
  args.secret_access_key = "secret-value";
  args.session_token = "session-value";
  const std::string params = zg::ScriptParamsText(zg::BuildArchiveUploadParams(args));
  RuntimeLogWatch watch;
  std::int32_t code = -1;
  ASSERT_EQ(Run("echo.py", params, code), zg::kRunBatDone);
  EXPECT_EQ(code, 0);
  EXPECT_EQ(ReadFile(folder_.path() / "received.bin"), params);
  // argv holds the script's path and nothing more, so the parameters do not appear on the command
  // line.
  EXPECT_EQ(ReadFile(folder_.path() / "argv.txt"), folder_.path().string() + "/echo.py");

  const std::string logged = "run_bat, cmd: " + PythonFolder() + "python3 | parameters: " +
                             zg::MaskedScriptParams(params) + ", exitcode:0";
  EXPECT_TRUE(watch.Saw(logged)) << logged;
  const std::string log = ReadFile(RuntimeLogPath());
  // The password is searched for by its first part because JSON writes its double quote as \", so
  // the whole value would not match even if it had been logged.
  for (const char* secret : {"token-value", "secret-value", "session-value", "zip'pa"}) {
    EXPECT_EQ(log.find(secret), std::string::npos) << secret;
  }
}

TEST_F(ScriptRunner, TextThatIsNotJsonStillRunsAndLogsEmptyParameters) {
  RuntimeLogWatch watch;
  std::int32_t code = -1;
  // The bytes after "C:/" are not valid UTF-8. The script must still receive them unchanged, while
  // the log shows no parameters since the text cannot be parsed.
  const std::string params = "{\"game_path\": \"C:/\xb2\xe2\xca\xd4\"}";  // code page bytes
  ASSERT_EQ(Run("echo.py", params, code), zg::kRunBatDone);
  EXPECT_EQ(code, 0);
  EXPECT_EQ(ReadFile(folder_.path() / "received.bin"), params);
  EXPECT_TRUE(watch.Saw("| parameters: , exitcode:0"));
}

TEST_F(ScriptRunner, InterpreterPlaces) {
  std::int32_t code = 12345;
  // A missing interpreter is told by the return value, and code keeps what the caller put there.
  EXPECT_EQ(Run("echo.py", "{}", code, 0ms, "/nonexistent-zeb-python/"), zg::kRunBatFileNotFound);
  EXPECT_EQ(code, 12345);  // not written
  std::string without_slash = PythonFolder();
  // The folder must work without its trailing slash as well.
  without_slash.pop_back();
  EXPECT_EQ(Run("echo.py", "{}", code, 0ms, without_slash), zg::kRunBatDone);
  EXPECT_EQ(code, 0);
  // Set back, so that the 0 checked below comes from this run and not from the one before.
  code = 12345;
  EXPECT_EQ(Run("echo.py", "{}", code, 0ms, ""), zg::kRunBatDone);  // python3 on PATH
  EXPECT_EQ(code, 0);
}

// python3 itself starts and exits with 2 when it cannot open its script. To the runner that is a
// finished run, so the failure shows in code and not in the return value.
TEST_F(ScriptRunner, MissingScriptIsTheInterpretersFileNotFound) {
  std::int32_t code = -1;
  EXPECT_EQ(Run("no_such_script.py", "{}", code), zg::kRunBatDone);
  EXPECT_EQ(code, 2);
}

// Tells whether a process has ended. A zombie counts as ended, because a killed process keeps its
// /proc entry until its parent collects it.
bool Gone(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(stat, text)) return true;
  // The command name stands in parentheses and may itself contain blanks or ')', so the search is
  // for the last one. The state letter follows after one blank: in "12 (a) b) Z 1" it is the Z.
  const std::size_t close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z';
}

TEST_F(ScriptRunner, TimeOutEndsTheScriptAndEverythingItStarted) {
  // The time-out must end a script that has started its child; python3
  // starts slowly on a loaded machine, so the limit grows until it has.
  std::string pids;
  // The limits tried are 1500, 6000 and 24000 ms, and the loop stops once the process ids have
  // been read.
  for (auto limit = 1500ms; pids.empty() && limit <= 24000ms; limit *= 4) {
    std::int32_t code = 12345;
    EXPECT_EQ(Run("slow.py", "{}", code, limit), zg::kRunBatTimedOut);
    EXPECT_EQ(code, 12345);
    // The script writes the ids under another name and renames the file when done, so pids.txt is
    // either absent or complete.
    pids = ReadFile(folder_.path() / "pids.txt");
  }
  ASSERT_FALSE(pids.empty()) << "the script did not get far enough to start its child";
  std::istringstream ids(pids);
  pid_t script = 0;
  pid_t child = 0;
  ids >> script >> child;
  // The child sleeps for 120 seconds by itself, so its early end shows that the time-out reached
  // it too. The check is repeated because a killed process may take a moment to disappear.
  EXPECT_TRUE(WaitUntil([&] { return Gone(script) && Gone(child); }));
}

TEST(ScriptLogText, MasksSecretsAtAnyDepthSortsKeysAndCutsLongTexts) {
  // A secret key hides whatever stands under it: the object below secretAccessKey becomes "***" as
  // a whole. The search also goes into lists, and the keys come out sorted.
  EXPECT_EQ(zg::MaskedScriptParams(
                R"({"b": "1", "a": {"zipPass": "x", "list": [{"sessionToken": "y"}]},)"
                R"( "archiveToken": "z", "secretAccessKey": {"deep": 1}})"),
            R"({"a":{"list":[{"sessionToken":"***"}],"zipPass":"***"},"archiveToken":"***",)"
            R"("b":"1","secretAccessKey":"***"})");
  // 1 << 20 is 1048576, the size the cut mark must report, while the result stays under 4200
  // bytes.
  const std::string cut = zg::MaskedScriptParams(R"({"game_path": ")" + std::string(1 << 20, 'x') + R"("})");
  EXPECT_LT(cut.size(), 4200u);
  EXPECT_NE(cut.find("...(cut, 1048576 bytes)"), std::string::npos) << cut.substr(0, 100);
  EXPECT_EQ(zg::MaskedScriptParams("{'a': 'b'}"), "");  // quotes turned into apostrophes
  EXPECT_EQ(zg::MaskedScriptParams(""), "");
}

TEST(ScriptLogText, ResultFileText) {
  std::int32_t code = 0;
  EXPECT_TRUE(zg::ParseScriptResult(" -999\r\n", code));
  EXPECT_EQ(code, -999);
  // Blanks around the number were accepted above, but trailing letters, a second number or a value
  // beyond 32 bits are refused.
  for (const char* text : {"", "\n", "12x", "abc", "99999999999", "1 2"}) {
    EXPECT_FALSE(zg::ParseScriptResult(text, code)) << text;
  }
}

// Lists the keys of one level in stored order. A ptree may hold the same key twice, and such a key
// would be listed twice, so the comparisons also catch duplicates.
std::vector<std::string> Keys(const zg::ScriptParams& tree) {
  std::vector<std::string> keys;
  for (const auto& [key, child] : tree) keys.push_back(key);
  return keys;
}

// Goes through the JSON text and back, so that the tests judge what a script would parse and not
// the tree as it was built.
zg::ScriptParams Reparse(const zg::ScriptParams& params) {
  std::istringstream text(zg::ScriptParamsText(params));
  zg::ScriptParams tree;
  boost::property_tree::read_json(text, tree);
  return tree;
}

TEST(ScriptParams, EnvironmentPreparation) {
  zg::EnvPrepareArgs args;
  args.zeb_id = 5;
  args.game_path = "/games/g1";
  args.use_local_game_disk = true;
  args.game_id = 42;
  args.game_render_width = 1920;
  const std::string text = zg::ScriptParamsText(zg::BuildEnvPrepareParams(args));
  // The ptree JSON writer puts a backslash before each slash. That is valid JSON, and a parser
  // gives back the plain path.
  EXPECT_NE(text.find("\"game_path\": \"\\/games\\/g1\""), std::string::npos) << text;
  const zg::ScriptParams tree = Reparse(zg::BuildEnvPrepareParams(args));
  const std::vector<std::string> expected = {
      "invoker", "module", "do", "zeb_id", "game_path", "game_sub_dir", "game_xml_path",
      "use_local_game_disk", "game_id", "game_render_width", "game_render_height", "input_device",
      "lang", "game_cfg_md5", "session", "extreme_mode_level", "graphic_level", "timezone",
      "oss_cdn_url"};
  EXPECT_EQ(Keys(tree), expected);
  EXPECT_EQ(tree.get<std::string>("module"), "env");
  EXPECT_EQ(tree.get<std::string>("do"), "init");
  // Values are compared as text: true is stored as the word and 1920 as its digits.
  EXPECT_EQ(tree.get<std::string>("use_local_game_disk"), "true");
  EXPECT_EQ(tree.get<std::string>("game_render_width"), "1920");
  EXPECT_EQ(tree.get<std::string>("session"), "0");
}

TEST(ScriptParams, ArchiveDownloadGrowsThroughBothForms) {
  // One tree is passed through three steps, and their order decides the key order checked below.
  // game_path is given to both forms yet must appear once, so the second form may not append
  // another.
  zg::ScriptParams params = zg::BeginArchiveDownloadParams(9);
  zg::AddArchiveDownloadForm(params, "/games/g1", {"md5text", "pass", "http://cdn/a.7z"});
  zg::ArchiveStorageArgs storage;
  storage.game_mode = "normal";
  storage.zeb_id = 9;
  storage.game_id = 42;
  storage.game_path = "/games/g1";
  zg::AddArchiveStorageForm(params, storage);
  const zg::ScriptParams tree = Reparse(params);
  const std::vector<std::string> expected = {
      "invoker", "module", "do", "zeb_id", "game_path", "archive_info", "account",
      "login_token", "game_mode", "game_id", "save_serial", "save_key_id", "device",
      "storage_json", "profile_mode", "game_name"};
  EXPECT_EQ(Keys(tree), expected);
  EXPECT_EQ(Keys(tree.get_child("archive_info")),
            (std::vector<std::string>{"md5", "zipPass", "down_cdn_url"}));
  EXPECT_EQ(tree.get<std::string>("do"), "download");
  EXPECT_EQ(tree.get<std::string>("save_key_id"), "-1");
  EXPECT_EQ(tree.get<std::string>("storage_json"), "/games/g1");
}

TEST(ScriptParams, ArchiveUploadNestsTheStorageSpec) {
  zg::ArchiveUploadArgs args;
  // Too large for 32 bits, so a narrowed sid would show in the text compared below.
  args.sid = 1234567890123LL;
  args.in_vm = true;
  args.bucket = "b";
  const zg::ScriptParams tree = Reparse(zg::BuildArchiveUploadParams(args));
  EXPECT_EQ(Keys(tree),
            (std::vector<std::string>{"invoker", "module", "do", "zeb_id", "sid", "user_id",
                                      "game_id", "game_path", "last_save_md5", "in_vm",
                                      "proc_mode", "upload_step", "upload_info"}));
  EXPECT_EQ(Keys(tree.get_child("upload_info")),
            (std::vector<std::string>{"archiveId", "file", "zip_type", "zipPass", "archiveToken",
                                      "ossSpec"}));
  EXPECT_EQ(tree.get<std::string>("sid"), "1234567890123");
  EXPECT_EQ(tree.get<std::string>("in_vm"), "true");
  EXPECT_EQ(tree.get<std::string>("proc_mode"), "PROC_NORMAL");
  EXPECT_EQ(tree.get<std::string>("upload_info.zip_type"), "7z");
  // The dots lead down through the nested objects, so this reads bucket inside ossSpec inside
  // upload_info.
  EXPECT_EQ(tree.get<std::string>("upload_info.ossSpec.bucket"), "b");
}

}  // namespace
