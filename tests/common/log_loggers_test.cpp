// The three loggers writing real files. Synchronous loggers are read back at
// once (a closing record at a flushed level writes out what came before).
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <regex>
#include <thread>

#include "common/BigDataLog.h"
#include "common/LogMessage.h"
#include "common/RTCLog.h"
#include "common/RuntimeLog.h"
#include "log_test_support.h"
#include "platform/thread_id.h"

namespace zg = Zephorama::GAMESERVER;
namespace fs = std::filesystem;
using zeb_test::ReadRecords;
using zeb_test::ReadFile;
using zeb_test::TempFolder;
using zeb_test::UniqueName;

namespace {

// Builds and opens one logger of the given type. The logger name comes from UniqueName because a
// second Init under a name already in use fails. A failed Init is recorded as a test failure, but
// the logger is still returned and the test goes on.
template <class LogType>
std::shared_ptr<LogType> MakeLog(const std::string& file, int min_level, bool async = false) {
  auto log = std::make_shared<LogType>();
  EXPECT_TRUE(log->Init(file.c_str(), UniqueName("logger"), min_level, async));
  return log;
}

// Minimum level 0 keeps every valid level. The module name matters to the result, since a name
// containing zebdog switches the lines to the short form.
std::shared_ptr<zg::RuntimeLog> MakeRuntimeLog(const std::string& file, const std::string& module = "zeb-x86") {
  auto log = MakeLog<zg::RuntimeLog>(file, 0);
  log->SetModuleName(module);
  return log;
}

// Pads on the right to six characters, as the runtime line does: 4242 gets two blanks, while an id
// of six or more digits stays as it is.
std::string PaddedThread(std::int64_t id) {
  std::string text = std::to_string(id);
  while (text.size() < 6) text += ' ';
  return text;
}

// The moment of writing is not known to the tests, so they match the form of the time field, as in
// 2024_05_06_08_09_10_007.
const char* const kTimePattern = R"(\d{4}_\d\d_\d\d_\d\d_\d\d_\d\d_\d{3})";

}  // namespace

TEST(RuntimeLogFile, WritesFullRuntimeLinesEndingInCrLf) {
  TempFolder folder;
  const std::string file = folder.File("runtime.log");
  auto log = MakeRuntimeLog(file);
  zg::LogContext context;
  context.cid = 12;
  log->SetContext(context);
  log->Log(2, "abc");
  log->Log(4, "second");

  const std::string text = ReadFile(file);
  const std::string thread = PaddedThread(Zephorama::platform::CurrentThreadId());
  // Group 1 captures the level, group 2 the nonce and group 3 the message. The thread id is
  // inserted as literal text, so a line carrying another thread's id does not match.
  const std::regex line(std::string("Hh& T:'") + kTimePattern + "' L:'(INFO |ERROR)' MN:'zeb-x86' Th:" +
                        thread + " zebId:12 aid:0 sid:0 tid:0 uid:'' nonce:(\\d{5}) msg:'(abc|second)'\r\n");
  std::smatch first;
  ASSERT_TRUE(std::regex_search(text, first, line)) << text;
  // A match at position 0 rules out anything before the first line, and the full match of the rest
  // rules out anything after the second.
  EXPECT_EQ(first.position(0), 0);
  const std::string rest = first.suffix();
  std::smatch second;
  ASSERT_TRUE(std::regex_match(rest, second, line)) << rest;
  EXPECT_EQ(first[1], "INFO ");
  EXPECT_EQ(second[1], "ERROR");
  EXPECT_EQ(first[2], second[2]) << "one nonce for every line";
  const int nonce = std::stoi(first[2]);
  EXPECT_GE(nonce, 10000);
  EXPECT_LE(nonce, 99999);
}

TEST(RuntimeLogFile, ReplacesLineBreaksAndKeepsBracesAndPercentSigns) {
  TempFolder folder;
  const std::string file = folder.File("runtime.log");
  auto log = MakeRuntimeLog(file);
  // Braces and percent signs would be placeholders if the text were used as a format string, so
  // they must come out unchanged.
  log->Log(2, "a\r\nb\rc\nd {} {0} %s %d 100%");
  const auto records = ReadRecords(file);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_NE(records[0].find("msg:'a b c d {} {0} %s %d 100%'"), std::string::npos) << records[0];
}

TEST(RuntimeLogFile, ZebdogModuleWritesTheShortForm) {
  TempFolder folder;
  const std::string file = folder.File("runtime.log");
  auto log = MakeRuntimeLog(file, "zebdog");
  log->Log(3, "w");
  const std::string thread = PaddedThread(Zephorama::platform::CurrentThreadId());
  EXPECT_TRUE(std::regex_match(ReadFile(file),
                               std::regex(std::string("Hh& T:'") + kTimePattern + "' L:'WARN ' MN:'zebdog' Th:" +
                                          thread + " nonce:\\d{5} msg:'w'\r\n")));
}

TEST(RuntimeLogFile, CarriesTheWritingThread) {
  TempFolder folder;
  const std::string file = folder.File("runtime.log");
  auto log = MakeRuntimeLog(file);
  // Filled in by the new thread. The join makes it visible here and ensures that the Log call has
  // returned before the file is read.
  std::int64_t writer = 0;
  std::thread([&] {
    writer = Zephorama::platform::CurrentThreadId();
    log->Log(2, "from thread");
  }).join();
  EXPECT_NE(ReadFile(file).find(" Th:" + PaddedThread(writer) + " "), std::string::npos);
}

TEST(RtcLogFile, LevelNamesArePaddedToFiveAndNeverCut) {
  TempFolder folder;
  const std::string file = folder.File("rtc.log");
  auto log = MakeLog<zg::RTCLog>(file, 0);
  // Info and Warn get one blank to reach five characters, while Critical keeps all eight.
  for (int level = 0; level <= 5; ++level) log->Log(level, "t");
  // Unlike the runtime log, the RTC log keeps a line feed inside the text.
  log->Log(2, "x\ny {} %s");
  EXPECT_EQ(ReadFile(file),
            "[Trace] t\r\n[Debug] t\r\n[Info ] t\r\n[Warn ] t\r\n[Error] t\r\n[Critical] t\r\n"
            "[Info ] x\ny {} %s\r\n");
}

TEST(BigDataLogFile, WritesTheTextUnchanged) {
  TempFolder folder;
  const std::string file = folder.File("bigdata.log");
  auto log = MakeLog<zg::BigDataLog>(file, 2);
  log->Log(2, "{\"a\":1} %s {}");
  log->Log(5, "last");
  // The big-data log adds no level, time or module, only CR LF after each text.
  EXPECT_EQ(ReadFile(file), "{\"a\":1} %s {}\r\nlast\r\n");
}

TEST(LoggerLevels, EachLoggerKeepsItsLevelsAndDropsInvalidOnes) {
  TempFolder folder;
  const struct {
    std::shared_ptr<zg::BaseLog> log;
    std::string file;
    int lowest_kept;
  } cases[] = {
      {MakeRuntimeLog(folder.File("r.log")), folder.File("r.log"), 0},
      {MakeLog<zg::RTCLog>(folder.File("c.log"), 0), folder.File("c.log"), 0},
      {MakeLog<zg::BigDataLog>(folder.File("b.log"), 2), folder.File("b.log"), 2},
  };
  for (const auto& c : cases) {
    // Levels -1 and 6 lie just outside the valid range 0 to 5 and must be dropped by all three
    // loggers. The big-data log, opened with minimum level 2, drops 0 and 1 as well.
    for (int level = -1; level <= 6; ++level) c.log->Log(level, "level" + std::to_string(level) + "#");
    c.log->Log(5, "end#");  // flushes what came before
    const std::string text = ReadFile(c.file);
    for (int level = -1; level <= 6; ++level) {
      const bool kept = level >= c.lowest_kept && level <= 5;
      EXPECT_EQ(text.find("level" + std::to_string(level) + "#") != std::string::npos, kept)
          << c.file << " level " << level;
    }
  }
}

TEST(LoggerPrintf, LogfWritesPlainRecordsAndCutsLongTexts) {
  TempFolder folder;
  const std::string file = folder.File("runtime.log");
  auto log = MakeRuntimeLog(file);
  log->Logf(2, "%d-%s", 5, "x");
  log->LogfTag(2, "TAG", "v=%d %%", 3);
  // Longer than the limit, so both printf-style calls have to cut it.
  const std::string long_text(2000, 'y');
  log->Logf(2, "%s", long_text.c_str());
  log->LogfTag(2, "T", "%s", long_text.c_str());
  // A null tag is accepted and written as empty brackets.
  log->LogfTag(2, nullptr, "n");
  const auto records = ReadRecords(file);
  ASSERT_EQ(records.size(), 5u);
  EXPECT_EQ(records[0], "5-x");  // no runtime line around it
  EXPECT_EQ(records[1], "[TAG] v=3 %");
  EXPECT_EQ(records[2], std::string(1279, 'y'));
  // The limit of 1279 characters includes the tag: "[T] " takes 4, which leaves 1275 for the text.
  EXPECT_EQ(records[3], "[T] " + std::string(1275, 'y'));
  EXPECT_EQ(records[4], "[] n");
}

TEST(LoggerPrintf, LogfHonoursTheMinimumLevel) {
  TempFolder folder;
  const std::string file = folder.File("bigdata.log");
  auto log = MakeLog<zg::BigDataLog>(file, 2);
  // Level 1 is below the minimum of 2, and the 7 in the next call is above the highest level, 5.
  // The printf-style calls must drop both, as Log does.
  log->Logf(1, "dropped");
  log->LogfTag(7, "t", "dropped");
  log->Logf(2, "kept");
  EXPECT_EQ(ReadFile(file), "kept\r\n");
}

TEST(LoggerInit, SecondInitOfANameFailsAndRecordsStayInTheFirstFile) {
  TempFolder folder;
  const std::string name = UniqueName("twice");
  zg::BigDataLog first;
  ASSERT_TRUE(first.Init(folder.File("first.log").c_str(), name, 2, false));
  first.Log(2, "one");

  // Failed Init calls report on stderr, so the capture has to start before both attempts.
  testing::internal::CaptureStderr();
  zg::BigDataLog other;
  // The name is reused in two ways: by another object, and by the object that already holds it.
  const bool other_ok = other.Init(folder.File("second.log").c_str(), name, 2, false);
  const bool again_ok = first.Init(folder.File("second.log").c_str(), name, 2, false);
  const std::string debug_output = testing::internal::GetCapturedStderr();
  EXPECT_FALSE(other_ok);
  EXPECT_FALSE(again_ok);
  EXPECT_NE(debug_output.find("already exists"), std::string::npos) << debug_output;

  // The failed second Init must leave the first logger working on its old file, while the object
  // that never opened one drops its record.
  first.Log(2, "two");
  other.Log(2, "lost");
  EXPECT_EQ(ReadFile(folder.File("first.log")), "one\r\ntwo\r\n");
  EXPECT_FALSE(fs::exists(folder.File("second.log")));
  // A synchronous big-data logger rotates an existing file when it opens it, so first.1.log would
  // show that the live file had been opened again.
  EXPECT_FALSE(fs::exists(folder.File("first.1.log"))) << "the live file was rotated";
}

TEST(LoggerInit, UnopenableFileFailsQuietlyForTheCaller) {
  TempFolder folder;
  const std::string blocker = folder.File("plain-file");
  // A plain file stands where the log path needs a folder, so opening the log below it cannot
  // succeed.
  std::ofstream(blocker) << "x";
  zg::RuntimeLog log;
  testing::internal::CaptureStderr();
  const bool ok = log.Init((blocker + "/runtime.log").c_str(), UniqueName("unopenable"), 0, false);
  const std::string debug_output = testing::internal::GetCapturedStderr();
  EXPECT_FALSE(ok);
  EXPECT_FALSE(debug_output.empty());
  // After a failed Init, logging calls must simply do nothing, and so must a message given a null
  // logger. There is no result to compare; the test only has to get through these lines.
  log.Log(2, "nowhere");
  log.Logf(2, "nowhere");
  zg::LogMessage(std::shared_ptr<zg::BaseLog>(), 2) << "no logger at all";
}

TEST(BigDataRotation, NoFileExceedsOneMebibyteAndTenFilesAreKept) {
  TempFolder folder;
  const std::string file = folder.File("bigdata.log");
  auto log = MakeLog<zg::BigDataLog>(file, 2);
  const std::string record(1022, 'r');  // 1024 bytes with CR LF
  // 1024 records of 1024 bytes fill one file exactly, so these fill twelve. Only the current file
  // and ten rotated ones are kept, so the oldest must be deleted.
  const int records = 12 * 1024;        // 12 MiB
  for (int i = 0; i < records; ++i) log->Log(2, record);

  int files = 0;
  for (const auto& entry : fs::directory_iterator(folder.path())) {
    ++files;
    EXPECT_LE(fs::file_size(entry.path()), zg::BigDataLog::kMaxFileSize) << entry.path();
  }
  EXPECT_EQ(files, 11) << "the current file and 10 rotated ones";
  EXPECT_TRUE(fs::exists(folder.File("bigdata.10.log")));
  EXPECT_FALSE(fs::exists(folder.File("bigdata.11.log")));
  // The record size divides the limit evenly, so a rotated file is exactly full, not just under
  // the bound.
  EXPECT_EQ(fs::file_size(folder.File("bigdata.1.log")), zg::BigDataLog::kMaxFileSize);
}

// A flood of lines rolls the runtime and RTC logs over within their own
// names: the newest lines stay in the file the agent named, every file stays
// at its bound and whole CR LF records, the oldest rolled file goes, and a
// file that exists already is appended to.
TEST(LogFileBound, RuntimeAndRtcLogsRollOverAtTheirBoundWithinTheirNames) {
  // At most 4096 bytes in a file and two rolled files beside the current one, three files in all.
  constexpr zg::LogFileBound kBound{4096, 2};
  // Both makers return the base type, so one loop can run the same checks on either logger.
  const auto runtime = [&](const std::string& file) {
    auto log = std::make_shared<zg::RuntimeLog>(kBound);
    EXPECT_TRUE(log->Init(file.c_str(), UniqueName("rolling"), 0, false));
    return std::shared_ptr<zg::BaseLog>(log);
  };
  const auto rtc = [&](const std::string& file) {
    auto log = std::make_shared<zg::RTCLog>(kBound);
    EXPECT_TRUE(log->Init(file.c_str(), UniqueName("rolling"), 0, false));
    return std::shared_ptr<zg::BaseLog>(log);
  };
  for (const auto& make : {std::function<std::shared_ptr<zg::BaseLog>(const std::string&)>(runtime),
                           std::function<std::shared_ptr<zg::BaseLog>(const std::string&)>(rtc)}) {
    TempFolder folder;
    const std::string file = folder.File("ZEBID7-20240506-080910.log");
    // Content from before the logger opens: it must first be kept and appended to, and later
    // disappear with the oldest rolled file.
    std::ofstream(file, std::ios::binary) << "earlier\r\n";
    auto log = make(file);
    log->Log(2, "first");
    EXPECT_EQ(ReadFile(file).rfind("earlier\r\n", 0), 0u) << "appended to";
    // Each line is over 100 bytes, so 1000 of them exceed 100000 bytes, while three files hold at
    // most 12288. The files therefore roll over many times.
    for (int i = 0; i < 1000; ++i) log->Log(2, "line " + std::to_string(i) + " " + std::string(100, 'p'));

    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder.path())) names.push_back(entry.path().filename());
    // A directory iterator promises no order. After sorting, the .1 and .2 files come before the
    // current one, because digits sort before the letter l.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"ZEBID7-20240506-080910.1.log", "ZEBID7-20240506-080910.2.log",
                                                "ZEBID7-20240506-080910.log"}));
    for (const std::string& name : names) {
      const std::string text = ReadFile(folder.File(name));
      EXPECT_LE(text.size(), kBound.file_bytes) << name;
      // This has to stop the test, because on a text shorter than two bytes the subtraction below
      // would wrap around and substr would throw.
      ASSERT_GE(text.size(), 2u) << name;
      EXPECT_EQ(text.substr(text.size() - 2), "\r\n") << name;
    }
    EXPECT_NE(ReadFile(file).find("line 999 "), std::string::npos);
    // After the sort, names[1] is the .2 file, the older of the two rolled ones.
    EXPECT_EQ(ReadFile(folder.File(names[1])).find("earlier"), std::string::npos) << "the oldest file went";
  }
}

TEST(BigDataRotation, OnlyASynchronousLoggerRotatesTheFileItOpens) {
  for (const bool async : {false, true}) {
    TempFolder folder;
    const std::string file = folder.File("bigdata.log");
    std::ofstream(file, std::ios::binary) << "old\r\n";
    auto log = MakeLog<zg::BigDataLog>(file, 2, async);
    log->Log(2, "new");
    // The asynchronous logger appends to the existing file, and its worker writes later, so the
    // text has to be waited for. The synchronous one moves the old content to bigdata.1.log and
    // starts an empty file.
    if (async) {
      EXPECT_TRUE(zeb_test::WaitForText(file, "old\r\nnew\r\n"));
      EXPECT_FALSE(fs::exists(folder.File("bigdata.1.log")));
    } else {
      EXPECT_EQ(ReadFile(file), "new\r\n");
      EXPECT_EQ(ReadFile(folder.File("bigdata.1.log")), "old\r\n");
    }
  }
}

TEST(LogMessageLine, CollectsTheStreamIntoOneRecord) {
  TempFolder folder;
  const std::string file = folder.File("runtime.log");
  std::shared_ptr<zg::BaseLog> log = MakeRuntimeLog(file);
  // The temporary message lives until the end of the statement, and the collected text is then
  // written as one record. The line feed from std::endl becomes a blank, which is why the expected
  // text ends in one before the closing quote.
  zg::LogMessage(log, 2) << "[Test::Run] n=" << 42 << ' ' << -7LL << ' ' << 18446744073709551615ULL << std::endl;
  {
    // A named message stays open until its block ends, so the inner braces are needed to get the
    // record written before the file is read.
    zg::LogMessage message(log, 4);
    message.stream() << "via stream()";
  }
  const auto records = ReadRecords(file);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_NE(records[0].find(" L:'INFO ' "), std::string::npos);
  EXPECT_NE(records[0].find("msg:'[Test::Run] n=42 -7 18446744073709551615 '"), std::string::npos) << records[0];
  EXPECT_NE(records[1].find(" L:'ERROR' "), std::string::npos);
  EXPECT_NE(records[1].find("msg:'via stream()'"), std::string::npos);
}

TEST(AsyncLogger, WritesThroughTheWorkerInOrder) {
  TempFolder folder;
  const std::string file = folder.File("runtime.log");
  auto log = std::make_shared<zg::RuntimeLog>();
  ASSERT_TRUE(log->Init(file.c_str(), UniqueName("async"), 0, true));
  for (int i = 0; i < 500; ++i) zg::LogMessage(log, 2) << "line " << i << '#';
  // Records are written in order, so once the last line is in the file the 499 before it are there
  // too.
  ASSERT_TRUE(zeb_test::WaitForText(file, "line 499#"));
  const auto records = ReadRecords(file);
  // Stops the test on a wrong count, since the loop below indexes 500 records.
  ASSERT_EQ(records.size(), 500u);
  for (int i = 0; i < 500; ++i) EXPECT_NE(records[i].find("msg:'line " + std::to_string(i) + "#'"), std::string::npos);
}
