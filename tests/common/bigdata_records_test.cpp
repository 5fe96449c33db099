// Big-data records through the manager's loggers (asynchronous, read back
// with a bounded wait). The header was fixed with the first context by
// InitManagerLogsOnce.
#include "common/BigDataRecords.h"

#include <gtest/gtest.h>
#include <json/reader.h>

#include <regex>

#include "common/LogManager.h"
#include "common/WmiSession.h"
#include "log_test_support.h"

namespace zg = Zephorama::GAMESERVER;
using zeb_test::RecordWith;
using zeb_test::WaitForText;

namespace {

// Gives each test the log files and puts the runtime log's context back afterwards. The files are
// shared, so every test searches for marker text of its own.
class BigDataRecords : public testing::Test {
 protected:
  void SetUp() override {
    // Comes first because the next line already uses the runtime log.
    logs_ = &zeb_test::InitManagerLogsOnce();
    saved_ = zg::LogManager::instance().GetRuntimeLog()->GetContext();
  }
  // The context belongs to the shared log, so one left behind would show up in the records of
  // later tests.
  void TearDown() override { zg::LogManager::instance().GetRuntimeLog()->SetContext(saved_); }

  void SetRuntimeContext(const zg::LogContext& context) {
    zg::LogManager::instance().GetRuntimeLog()->SetContext(context);
  }

  // The JSON records of the big-data file that carry `marker` as their "M" member.
  std::vector<Json::Value> JsonRecords(const std::string& marker) {
    std::vector<Json::Value> found;
    for (const std::string& line : zeb_test::ReadRecords(logs_->big_data)) {
      Json::Value value;
      Json::CharReaderBuilder builder;
      std::string errors;
      std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
      // Text records begin with "Hh&" and share the file with the JSON ones, so they are dropped
      // here without being parsed.
      if (line.empty() || line[0] != '{') continue;
      // A parsed line that starts with a brace is an object, so it can be indexed by name.
      // Indexing adds a null "M" where there is none, but such a value is not kept, and member
      // counts of the returned records stay true.
      if (reader->parse(line.data(), line.data() + line.size(), &value, &errors) && value["M"] == marker) {
        found.push_back(value);
      }
    }
    return found;
  }

  const zeb_test::ManagerLogs* logs_ = nullptr;
  zg::LogContext saved_;
};

// One group of four digits, five of two and one of three, joined by underscores. The raw string
// keeps the backslashes for the regex.
const char* const kTime = R"(\d{4}_\d\d_\d\d_\d\d_\d\d_\d\d_\d{3})";

}  // namespace

TEST_F(BigDataRecords, ActionRecordGoesToBothLogs) {
  zg::LogContext context;
  context.cid = 12;
  SetRuntimeContext(context);
  zg::LogBigDataAction(4, __FILE__, __LINE__, __func__, "Encode_OneFrame", "abc-action#");
  // Logging is asynchronous, so the file is read only after the marker has arrived.
  ASSERT_TRUE(WaitForText(logs_->big_data, "abc-action#"));
  const std::string record = RecordWith(logs_->big_data, "abc-action#");
  // regex_match has to cover the whole record, so an extra or missing member fails. Members that
  // the context leaves unset appear as '0' or as empty quotes.
  EXPECT_TRUE(std::regex_match(record, std::regex(std::string("Hh& T:'") + kTime +
                                                  "' L:'ERROR' MN:'zeb' Ti:'api' CID:'12' SID:'0' TID:'0' "
                                                  "UID:'' GAMEID:'0' REGION:'' Action:'Encode_OneFrame' "
                                                  "msg:'abc-action#'")))
      << record;
  ASSERT_TRUE(WaitForText(logs_->runtime, "abc-action#"));
  const std::string line = RecordWith(logs_->runtime, "abc-action#");
  // The runtime line is at INFO although the record inside it says ERROR: the action's level 4 is
  // not carried over.
  EXPECT_NE(line.find(" L:'INFO ' "), std::string::npos) << line;
  // The record is nested in the runtime line's own msg value; its first seven characters are "Hh&
  // T:'".
  EXPECT_NE(line.find("msg:'" + record.substr(0, 7)), std::string::npos) << line;
  // Of the two closing quotes, the first ends the record's msg and the second the runtime line's.
  EXPECT_NE(line.find("Action:'Encode_OneFrame' msg:'abc-action#''"), std::string::npos) << line;
}

TEST_F(BigDataRecords, EmptyMessageEndsWithTwoQuotes) {
  zg::LogBigDataAction(2, __FILE__, __LINE__, __func__, "EmptyMsg#", "");
  ASSERT_TRUE(WaitForText(logs_->big_data, "EmptyMsg#"));
  const std::string record = RecordWith(logs_->big_data, "EmptyMsg#");
  // The leading quote closes the REGION value, so the check also fixes what separates the two
  // members.
  const std::string ending = "' Action:'EmptyMsg#' msg:''";
  // Stops a short record here, because the subtraction below would wrap around and substr would
  // throw.
  ASSERT_GE(record.size(), ending.size());
  EXPECT_EQ(record.substr(record.size() - ending.size()), ending) << record;
}

TEST_F(BigDataRecords, LevelOneActionReachesTheRuntimeLogOnly) {
  zg::LogBigDataAction(1, __FILE__, __LINE__, __func__, "LevelOne#", "m");
  zg::LogBigDataAction(2, __FILE__, __LINE__, __func__, "LevelTwo#", "m");
  ASSERT_TRUE(WaitForText(logs_->big_data, "LevelTwo#"));  // queued after the level-1 record
  // An empty result means that no record has the marker. It proves something only because a later
  // record has already arrived.
  EXPECT_EQ(RecordWith(logs_->big_data, "LevelOne#"), "");
  ASSERT_TRUE(WaitForText(logs_->runtime, "LevelOne#"));
  EXPECT_NE(RecordWith(logs_->runtime, "LevelOne#").find("L:'DEBUG'"), std::string::npos);
}

// A level outside 0..5 has no level segment, so nothing closes the time value;
// the record still reaches the runtime log (at level 2) but not the big-data log.
TEST_F(BigDataRecords, ActionAtAnInvalidLevelHasNoLevelSegment) {
  zg::LogContext context;
  context.cid = 12;
  SetRuntimeContext(context);
  zg::LogBigDataAction(6, __FILE__, __LINE__, __func__, "LevelSix#", "m");
  // A valid record sent after the invalid one: once it is in the file, the absence of the first
  // can be checked.
  zg::LogBigDataAction(2, __FILE__, __LINE__, __func__, "AfterSix#", "m");
  ASSERT_TRUE(WaitForText(logs_->big_data, "AfterSix#"));
  EXPECT_EQ(RecordWith(logs_->big_data, "LevelSix#"), "");
  ASSERT_TRUE(WaitForText(logs_->runtime, "LevelSix#"));
  const std::string line = RecordWith(logs_->runtime, "LevelSix#");
  EXPECT_NE(line.find(" L:'INFO ' "), std::string::npos) << line;
  // A search, because the record sits inside a runtime line; the $ ties it to the end of that
  // line. MN follows the time directly, with neither a closing quote nor a level between them.
  EXPECT_TRUE(std::regex_search(line, std::regex(std::string("msg:'Hh& T:'") + kTime +
                                                 " MN:'zeb' Ti:'api' CID:'12' SID:'0' TID:'0' UID:'' "
                                                 "GAMEID:'0' REGION:'' Action:'LevelSix#' msg:'m''$")))
      << line;
}

TEST_F(BigDataRecords, KeyValueLineListsKeysInAscendingOrder) {
  zg::LogContext context;
  // Each field gets a different value, so two swapped members would show. idcid is the one printed
  // as TID.
  context.cid = 3;
  context.sid = -9;
  context.idcid = 4;
  context.uid = "u1";
  context.gameid = 77;
  context.region = "r";
  SetRuntimeContext(context);
  // Given as b, a, Z# and expected as Z#, a, b: the order goes by character code, where capitals
  // come before small letters.
  zg::LogBigDataLine(3, __FILE__, __LINE__, __func__, {{"b", "2"}, {"a", "1"}, {"Z#", "x y"}});
  ASSERT_TRUE(WaitForText(logs_->big_data, "Z#"));
  const std::string record = RecordWith(logs_->big_data, "Z#");
  EXPECT_TRUE(std::regex_match(record, std::regex(std::string("Hh& T:'") + kTime +
                                                  "' L:'WARN ' MN:'zeb' Ti:'api' CID:'3' SID:'-9' TID:'4' "
                                                  "UID:'u1' GAMEID:'77' REGION:'r' Z#:'x y' a:'1' b:'2'")))
      << record;
}

TEST_F(BigDataRecords, ArrayGivesOneRecordPerObjectWithTheFullHeader) {
  Json::Value items(Json::arrayValue);
  items[0]["M"] = "array#";
  items[0]["fps"] = 60;
  items[1]["M"] = "array#";
  items[1]["T"] = 5;
  // T and CID are also header members; an item's own value replaces the header's.
  items[1]["CID"] = "replaced";
  zg::ReportBigDataJson(2, __FILE__, __LINE__, __func__, items);
  // Waits for text from the second object, so that the first is in the file as well.
  ASSERT_TRUE(WaitForText(logs_->big_data, "\"CID\":\"replaced\""));
  const auto records = JsonRecords("array#");
  ASSERT_EQ(records.size(), 2u);

  // These values depend on the machine, so the expected ones are queried instead of written down.
  zg::OsInfo os;
  zg::WmiSession::instance().QueryOsInfo(os);
  for (const Json::Value& record : records) {
    EXPECT_EQ(record["SID"].asInt64(), 34);  // the header's first context
    EXPECT_EQ(record["GAMEID"].asInt(), -5);
    EXPECT_EQ(record["IDCID"].asInt64(), 56);
    EXPECT_EQ(record["PROVIDERID"].asInt64(), 78);
    EXPECT_EQ(record["UID"].asString(), "user-1");
    EXPECT_EQ(record["REGION"].asString(), "east");
    EXPECT_EQ(record["RTCVER"].asString(), "rtc-3");
    EXPECT_EQ(record["MN"].asString(), "zeb-x86");
    EXPECT_EQ(record["MNVER"].asString(), "7.7.7");
    EXPECT_EQ(record["PLATFORM"].asString(), os.platform);
    EXPECT_EQ(record["PLATFORMVER"].asString(), os.build_number);
    // "T" and "CID" of the second item replace header members instead of adding any, hence 13 + 1
    // = 14; "fps" in the first makes 15.
    EXPECT_EQ(record.size(), record.isMember("fps") ? 15u : 14u);  // 13 header members, "M", "fps"
  }
  EXPECT_EQ(records[0]["CID"].asInt64(), 12);
  EXPECT_EQ(records[0]["fps"].asInt(), 60);
  EXPECT_GT(records[0]["T"].asInt64(), 1700000000000LL);  // now, in milliseconds
  EXPECT_EQ(records[1]["T"].asInt64(), 5);
  EXPECT_EQ(records[1]["CID"].asString(), "replaced");
}

TEST_F(BigDataRecords, HeaderKeepsTheFirstContextWhileTextRecordsFollowChanges) {
  zg::LogContext later;
  later.cid = 12;
  later.sid = 999;
  SetRuntimeContext(later);
  Json::Value item;
  item["M"] = "later#";
  zg::ReportBigDataJson(2, __FILE__, __LINE__, __func__, item);
  // Logged last, so its arrival shows that the JSON record is there too. The markers differ in
  // case, which keeps the text search from stopping at the JSON record.
  zg::LogBigDataAction(2, __FILE__, __LINE__, __func__, "Later#", "");
  ASSERT_TRUE(WaitForText(logs_->big_data, "Later#"));
  const auto records = JsonRecords("later#");
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["SID"].asInt64(), 34);
  EXPECT_NE(RecordWith(logs_->big_data, "Later#").find(" SID:'999' "), std::string::npos);
}

TEST_F(BigDataRecords, JsonRecordsStayOutOfTheRuntimeLogAndBadItemsAreSkipped) {
  Json::Value items(Json::arrayValue);
  // A number and a string between the array brackets must not keep the object after them from
  // being reported.
  items.append(1);
  items.append("text");
  Json::Value object;
  object["M"] = "skip#";
  items.append(object);
  zg::ReportBigDataJson(2, __FILE__, __LINE__, __func__, items);
  zg::ReportBigDataJson(2, __FILE__, __LINE__, __func__, Json::Value(42));
  zg::ReportBigDataJson(1, __FILE__, __LINE__, __func__, object);  // below the minimum level
  zg::LogBigDataAction(2, __FILE__, __LINE__, __func__, "AfterSkip#", "");
  ASSERT_TRUE(WaitForText(logs_->big_data, "AfterSkip#"));
  // The object was sent twice, in the array at level 2 and alone at level 1, so a count of one
  // also shows that the second was dropped.
  EXPECT_EQ(JsonRecords("skip#").size(), 1u);
  // The text record goes to both logs, so its arrival makes the following absence check
  // meaningful.
  ASSERT_TRUE(WaitForText(logs_->runtime, "AfterSkip#"));
  EXPECT_EQ(RecordWith(logs_->runtime, "skip#"), "");
}

TEST(BigDataJson, WriterIsOneLineUtf8WithFiveDecimals) {
  Json::Value value;
  value["b"] = 1.123456789;
  value["a"] = "中文 \"q\"";
  value["c"][0] = 1;
  value["c"][1] = 0.5;
  // -(2^53 + 1) has no exact double, so it comes out unchanged only if it is written as an
  // integer.
  value["B"] = Json::Int64(-9007199254740993LL);
  EXPECT_EQ(zg::JsonToString(value), "{\"B\":-9007199254740993,\"a\":\"中文 \\\"q\\\"\",\"b\":1.12346,\"c\":[1,0.5]}");
}

TEST(BigDataJson, ModuleVersionIsKept) {
  // The version is shared by the whole process, so the old one is put back at the end.
  const std::string before = zg::GetLogModuleVersion();
  zg::SetLogModuleVersion("1.2.3");
  EXPECT_EQ(zg::GetLogModuleVersion(), "1.2.3");
  zg::SetLogModuleVersion(before);
}
