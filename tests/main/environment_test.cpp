/*
 * Checks the helpers that settle log file names, stderr redirection, fixed paths, path joining and
 * the CPU brand test. Expected paths are built from the executable's folder and the test system
 * root, so they hold wherever the binary lies. The log test inspects what the shared test
 * environment set up once before it, so it has to work out the start time afterwards. The time
 * zone and stderr belong to the whole process, so a test that changes one of them puts it back.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>

#include "common/LogMessage.h"
#include "main/CGSMain.h"
#include "platform/debug_output.h"
#include "platform/system_paths.h"
#include "test_support.h"

namespace zg = Zephorama::GAMESERVER;
namespace fs = std::filesystem;
using namespace zeb_test;

namespace {

// Runs a test body with the local time zone set to `zone`, then restores it.
class TimeZone {
 public:
  explicit TimeZone(const char* zone) {
    const char* old = std::getenv("TZ");
    had_old_ = old != nullptr;
    // The text is copied before setenv runs, because a later change of the environment may
    // invalidate the pointer from getenv.
    if (had_old_) old_ = old;
    ::setenv("TZ", zone, 1);
    ::tzset();
  }
  // A TZ that was unset is removed again and not set to an empty string, which would be a setting
  // of its own. The closing tzset makes the C library take up the restored value.
  ~TimeZone() {
    if (had_old_) {
      ::setenv("TZ", old_.c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  bool had_old_ = false;
  std::string old_;
};

// 2024-03-04 17:30:00 UTC, which is 2024-03-05 01:30 eight hours ahead of UTC.
std::time_t MarchFourthAfternoonUtc() {
  std::tm utc{};
  // tm_year counts from 1900 and tm_mon from zero, so 2 is March. timegm reads the fields as UTC,
  // where mktime would apply the zone that TimeZone has set.
  utc.tm_year = 2024 - 1900;
  utc.tm_mon = 2;
  utc.tm_mday = 4;
  utc.tm_hour = 17;
  utc.tm_min = 30;
  return ::timegm(&utc);
}

std::string ExeFolder() { return Zephorama::platform::ExecutableFolder().string(); }

}  // namespace

TEST(LogLayout, FolderCarriesLocalDateAndFilesTheUtcTime) {
  TimeZone ahead("UTC-8");  // POSIX sign: eight hours east of UTC
  const std::time_t start = MarchFourthAfternoonUtc();
  struct Case {
    std::string logdir;
    std::int64_t container_id;
    std::string folder;
    std::string runtime_name;
  };
  // An empty logdir gives "log" beside the executable, a relative one is joined to that folder and
  // an absolute one is kept. The minus of a negative id stays in the name, so -5 gives "ZEBID-5-".
  const Case cases[] = {
      {"", 123, ExeFolder() + "/log/20240305/123", "ZEBID123-20240304-173000.log"},
      {"/data/logs", 123, "/data/logs/20240305/123", "ZEBID123-20240304-173000.log"},
      {"logs", 123, ExeFolder() + "/logs/20240305/123", "ZEBID123-20240304-173000.log"},
      {"/data/logs", -5, "/data/logs/20240305/-5", "ZEBID-5-20240304-173000.log"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.logdir + " " + std::to_string(c.container_id));
    const zg::LogLayout layout = zg::MakeLogLayout(c.logdir, c.container_id, start);
    EXPECT_EQ(layout.folder, c.folder);
    EXPECT_EQ(layout.runtime_log, c.folder + "/" + c.runtime_name);
    EXPECT_EQ(layout.rtc_log, c.folder + "/RTC-20240304-173000.log");
  }
}

TEST(InitLogs, CreatesTheFolderAndBothLogsAndReplacesLogdir) {
  // The test environment ran InitLogs once for container -5.
  bool matched = false;
  // The second in which InitLogs took its time is unknown, so each second between the two recorded
  // bounds is tried until a layout matches.
  for (std::time_t t = LogsStartedAfter(); t <= LogsStartedBefore() && !matched; ++t) {
    const zg::LogLayout layout = zg::MakeLogLayout(InitialLogdir(), kTestContainerId, t);
    matched = FinalLogdir() == layout.folder &&
              fs::exists(layout.runtime_log) && fs::exists(layout.rtc_log);
  }
  EXPECT_TRUE(matched) << "final logdir " << FinalLogdir();
  EXPECT_EQ(LogFolderFiles().size(), 2u);
  // The runtime log carries the module name and the container id.
  const std::string marker = "InitLogs test marker";
  RuntimeLogWatch watch;
  ZEB_LOG(2) << marker;
  EXPECT_TRUE(watch.Saw(marker));
  const std::string log = ReadFile(RuntimeLogPath());
  EXPECT_NE(log.find("MN:'zeb-x86'"), std::string::npos);
  EXPECT_NE(log.find("zebId:-5"), std::string::npos);
}

TEST(RedirectStderr, SendsStderrToPathDotContainerIdEmptiedFirst) {
  TempFolder folder("redirect");
  const std::string path = folder / "err.txt";
  WriteFile(path + ".123", "old content that must go\n");
  // The duplicate keeps the original stream open. Without it the rest of the program would go on
  // writing to the temporary file.
  const int saved = ::dup(STDERR_FILENO);
  ASSERT_GE(saved, 0);
  zg::LogOutputCfg log_output;
  log_output.redirect_stderr_to_path = path;
  zg::RedirectStderr(log_output, 123);
  Zephorama::platform::OutputDebugLine("[ZEB]redirected line");
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  EXPECT_EQ(ReadFile(path + ".123"), "[ZEB]redirected line\n");
}

TEST(RedirectStderr, ANewFileIsForOwnerAndGroupOnly) {
  TempFolder folder("redirect-mode");
  const std::string path = folder / "err.txt";
  const int saved = ::dup(STDERR_FILENO);
  ASSERT_GE(saved, 0);
  zg::LogOutputCfg log_output;
  log_output.redirect_stderr_to_path = path;
  zg::RedirectStderr(log_output, 5);
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  // A umask can just take bits away, so it can't make these checks fail: mode 0640 passes and 0644
  // does not.
  const auto permissions = std::filesystem::status(path + ".5").permissions();
  EXPECT_EQ(permissions & std::filesystem::perms::others_all, std::filesystem::perms::none);
  EXPECT_EQ(permissions & std::filesystem::perms::group_write, std::filesystem::perms::none);
}

TEST(RedirectStderr, FailureIsLoggedAndStderrStays) {
  TempFolder folder("redirect-fails");
  const std::string path = folder / "missing-folder/err.txt";
  struct stat before {};
  ASSERT_EQ(::fstat(STDERR_FILENO, &before), 0);
  RuntimeLogWatch watch;
  zg::LogOutputCfg log_output;
  log_output.redirect_stderr_to_path = path;
  zg::RedirectStderr(log_output, 7);
  EXPECT_TRUE(watch.Saw("L:'WARN '"));
  EXPECT_TRUE(watch.Saw("[RedirectStderr] can not redirect stderr to " + path +
                        ".7: No such file or directory"));
  struct stat after {};
  ASSERT_EQ(::fstat(STDERR_FILENO, &after), 0);
  // Redirection would keep descriptor number 2 and change the file behind it. Inode numbers are
  // unique within one file system, so the device is compared as well.
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_dev, before.st_dev);
}

TEST(FixedPaths, ComputedOnceBesideTheExecutableAndBelowTheSystemRoot) {
  const std::string option = zg::GetOptionXmlPath();
  EXPECT_EQ(option, ExeFolder() + "/config/option.xml");
  EXPECT_EQ(zg::GetOptionXmlPath(), option);
  EXPECT_EQ(zg::GetConfigDir(), ExeFolder() + "/config/");
  EXPECT_EQ(zg::GetExeDir(), ExeFolder() + "/");
  EXPECT_EQ(zg::GetContainerConfigPath(),
            (SystemRoot() / "qz-config" / "container_config.xml").string());
}

TEST(ExeVersion, WithoutVersionInformationTheTextIsEmptyParentheses) {
  // This test program carries no embedded version section.
  EXPECT_EQ(zg::GetExeVersionString(), "()");
}

TEST(CombinePath, JoinsAndResolvesDotSteps) {
  struct Case {
    const char* folder;
    const char* name;
    const char* joined;
  };
  // An empty name yields the resolved folder without a trailing separator, and an absolute name
  // replaces the folder.
  const Case cases[] = {
      {"/data/videos", "", "/data/videos"},
      {"videos/./today/../all", "", "videos/all"},
      {"/data", "videos", "/data/videos"},
      {"/data/", "videos", "/data/videos"},
      {"/data", "/abs/videos", "/abs/videos"},
      {"/data/a/..", "", "/data"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(zg::CombinePath(c.folder, c.name), c.joined) << c.folder << " + " << c.name;
  }
  // This path has 5001 bytes, beyond Linux's PATH_MAX of 4096, and gives an empty string, not a
  // shortened path.
  EXPECT_EQ(zg::CombinePath("/" + std::string(5000, 'a'), ""), "");
}

TEST(InitEnv, OnlyXeonEBrandsAreFlagged) {
  struct Case {
    const char* brand;
    bool flagged;
  };
  // Leading blanks don't matter but letter case does, and a Xeon with a metal name is not flagged.
  const Case cases[] = {
      {"Intel(R) Xeon(R) CPU E5-2680 v4 @ 2.40GHz", true},
      {"      Intel(R) Xeon(R) CPU E3-1230 v3 @ 3.30GHz", true},
      {"Intel(R) Xeon(R) CPU E7-8890 v4 @ 2.20GHz", true},
      {"Intel(R) Xeon(R) Gold 6248 CPU @ 2.50GHz", false},
      {"Intel(R) Xeon(R) Silver 4210 CPU @ 2.20GHz", false},
      {"intel(r) xeon(r) cpu e5-2680", false},
      {"AMD EPYC 7763 64-Core Processor", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(zg::CGSMain::IsXeonEBrand(c.brand), c.flagged) << c.brand;
}
